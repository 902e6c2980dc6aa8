// The management API's entry: authorisation and the one dispatch over the
// controllers' route tables.
#pragma once

#include <string>

#include "ctr_call.h"
#include "error.h"
#include "httpProxy_form.h"

namespace korven {

inline constexpr const char* kApiBanner = "VESTRAL API SERVER";

// The outcome of AuthCheck: code 200 without an error lets the call go on;
// otherwise the code and the error's message make the rejection's envelope.
struct AuthResult {
  int code = 200;
  Error err;
};

// Checks the token and the role.
AuthResult AuthCheck(const ControllerContext& ctx, CMS_SESSION& session, const ApiCall& call);

// The whole answer to one call (banner, rejection or controller answer).
std::string HandleApiCall(const ControllerContext& ctx, const ApiCall& call);

// A call asked for as a file: the attachment when the handler made one,
// otherwise the envelope and its code (a refusal, a filter that does not
// parse).
struct ExportAnswer {
  int code = 0;
  std::string text;
  bool attachment = false;
};
ExportAnswer HandleApiExport(const ControllerContext& ctx, const ApiCall& call);

// Whether the call only reads memory and may be answered on the I/O thread.
bool AnswersOnIoThread(const Form& form);

}  // namespace korven
