// What every controller of the management API is made of: the answer
// envelope, the call as a handler sees it, and the route rows that the one
// dispatch in cmsServer_api.cpp walks. A controller is a table; the rules
// of who may call what live in the dispatch, not in the handlers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctr_call.h"

namespace korven {

// The envelope {"code", "data", "msg"}, with "count" for lists and "addr"
// for the control servers' address. Members come out in sorted order; the
// records inside keep the order they were built in.
struct Answer {
  // Controllers whose answers always carry "data" start it as an empty
  // object; the others add it only when a handler sets it.
  explicit Answer(bool data_always);

  void Set(int c, std::string m) {
    code = c;
    msg = std::move(m);
  }
  std::string Text() const;

  int code = 800000;
  std::string msg = "Unknow error";
  std::optional<nlohmann::ordered_json> data;
  std::optional<int64_t> count;
  std::optional<std::string> addr;
  // A file answered instead of the envelope (a CSV export); set only for a
  // call that asked for one.
  std::optional<std::string> attachment;
  // Facts for the call's audit record that the answer does not show (the
  // login throttle's decision); never part of the answer.
  std::vector<std::pair<std::string, std::string>> audit_notes;
};

// One call as a handler sees it: the managers, the form, and who calls.
struct Request {
  const ControllerContext& ctx;
  const ApiCall& call;
  CMS_SESSION& session;
  int type;  // the caller's account type; ACC_TYPE_NONE for public calls

  const Form& form() const { return call.form; }
  std::string Get(const char* key) const { return call.form.Get(key); }
};

using Handler = void (*)(const Request&, Answer&);

// Account-type sets as bits.
constexpr unsigned TypeBits(std::initializer_list<int> types) {
  unsigned bits = 0;
  for (int t : types) bits |= 1u << t;
  return bits;
}
// Every account with a login, whatever controllers its type reaches
// otherwise (its own password, its logout).
inline constexpr unsigned kEveryAccount = ~0u;
// No login at all.
inline constexpr unsigned kNoLogin = 0;
// Stands for every act of a method.
inline constexpr std::string_view kAnyAct = "*";

// What the dispatch writes to the audit trail for a row's calls: nothing
// (calls that only read), or one record of the kind named, whatever the
// outcome. Every row that can change state says so; a quick row has none
// (its record would be written on the I/O thread).
enum class Trail : unsigned char {
  kNone,
  kChange,  // a state-changing call
  kLogin,   // success and failure, with the throttle's decision
  kLogout,
  kPassword,  // an account changing its own password
};

// One method and act of a controller; the first row that matches answers.
struct Route {
  std::string_view method;
  std::string_view act;
  // Who may call it: bits of account types, kEveryAccount or kNoLogin. A
  // row that names a type reaches it even where the controller's types do
  // not (an operator reading its own audit records).
  unsigned callers;
  Handler run;
  Trail trail = Trail::kNone;
  // Only reads memory and builds a short answer: answered on the I/O
  // thread, where the hop to the worker pool would cost more than the call.
  bool quick = false;
};

struct Controller {
  std::string_view name;
  // Who besides administrators reaches the controller at all; a row open to
  // every account is reached by every account.
  unsigned types;
  bool data_always;
  std::span<const Route> routes;
};

// Each controller's record, by the names the controllers have always had.
const Controller& Ctr_Home();
const Controller& Ctr_Admin();
const Controller& Ctr_Term();
const Controller& Ctr_Console();
const Controller& Ctr_System();
const Controller& Ctr_Device();
const Controller& Ctr_MCtrl();
const Controller& Ctr_SCtrl();

// The host the browser reached the console by: its Host header without the
// port (an IPv6 address keeps its brackets).
std::string RequestHostName(const std::string& host);

}  // namespace korven
