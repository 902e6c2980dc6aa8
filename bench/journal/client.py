#!/usr/bin/env python3
"""State-changing management calls against a running korven, as fast as it
answers: each worker creates one account, then edits its remark and adds
operator groups over one keep-alive connection (creating accounts costs a
password hash each, which would hide what is measured). Exits non-zero when
a call is not answered 200.

    client.py PORT CALLS [WORKERS]
"""
import http.client
import json
import os
import sys
import threading
import urllib.parse

port, calls = int(sys.argv[1]), int(sys.argv[2])
workers = int(sys.argv[3]) if len(sys.argv) > 3 else 4
run = os.urandom(4).hex()


def post(conn, fields):
    body = urllib.parse.urlencode(fields)
    conn.request("POST", "/ajax.php", body,
                 {"Content-Type": "application/x-www-form-urlencoded"})
    return json.loads(conn.getresponse().read())


conn = http.client.HTTPConnection("127.0.0.1", port)
token = post(conn, {"c": "home", "a": "login", "adminname": "admin",
                    "password": "bench-pass"})["data"]["token"]
failed = []


def work(w):
    c = http.client.HTTPConnection("127.0.0.1", port)
    name = f"b{run}_{w}"
    r = post(c, {"c": "admin", "token": token, "a": "info", "act": "add", "admin_type": "3",
                 "adminname": name, "password": "bench-pw-" + run, "realname": name,
                 "status": "1"})
    if r.get("code") != 200:
        failed.append(r)
        return
    for i in range(calls // workers // 2):
        for fields in ({"c": "admin", "a": "info", "act": "edit", "adminname": name,
                        "realname": f"r{i}"},
                       {"c": "term", "a": "tag", "act": "add", "gname": f"g{run}_{w}_{i}"}):
            r = post(c, {"token": token, **fields})
            if r.get("code") != 200:
                failed.append(r)
                return


threads = [threading.Thread(target=work, args=(w,)) for w in range(workers)]
for t in threads:
    t.start()
for t in threads:
    t.join()
if failed:
    print("failed:", failed[0], file=sys.stderr)
    sys.exit(1)
