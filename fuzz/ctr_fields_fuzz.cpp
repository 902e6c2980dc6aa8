// The controllers' list fields (identifiers, user names, grants sent as JSON
// text) and their integer fields. Besides never crashing:
//  - no decoded identifier is empty;
//  - an integer field reads back exactly the number it was written from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ctr_fields.h"
#include "lgCoreLogger.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korven::RUNTIME_LOG_LEVL = 0;  // every undecodable input logs its text
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& id : korven::DecodeTextList(text)) Check(!id.empty());
  for (const korven::PermTimes& p : korven::DecodePermTimes(text)) Check(!p.id.empty());

  korven::Form form;
  form.Add("n", text);
  const int64_t n = korven::FormInt64(form, "n");
  if (n != 0) {
    korven::Form again;
    again.Add("n", std::to_string(n));
    Check(korven::FormInt64(again, "n") == n);
  }
  return 0;
}
