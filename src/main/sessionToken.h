// The login token a request carries. Tokens are issued in lower case and
// looked up as such, so every reader lower-cases what the client sent, once,
// here.
//
// Where a token may come from, by route:
//   - a form field "token" (the body's fields before the query's): the
//     management API, the event stream, an upload's form;
//   - the request's head, before any body is read: the query's "token", else
//     the bearer token of an "Authorization: Bearer <token>" header (the
//     word "Bearer" in any letter case, spaces around the token dropped).
// API tokens ("kvt_...") count only from the Authorization header: an
// address or a form field ends up in histories, proxies' logs and referrers.
// So the readers also say where a token came from.
// The head readers differ in one point only, what a query field that is
// present but blank means: the device routes fall through to the header
// (a blank token can never be a login), while an upload takes it as the
// token sent, so that its refusal comes before the body is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korven {

class Form;

// `raw` as a token is looked up.
std::string NormalizeToken(std::string_view raw);

// The token of the "token" field of `form` (its first value), "" without one.
std::string FormToken(const Form& form);

// The bearer token of an Authorization header, nullopt when the header is
// not "Bearer" followed by something.
std::optional<std::string> BearerToken(std::string_view authorization);

enum class BlankQueryToken {
  kIsAbsent,  // a blank query token leaves the choice to the header
  kIsToken,   // a query token that is present is the token, blank or not
};

// The token of a request's head: the query's "token", else the bearer
// token; nullopt when neither carries one.
std::optional<std::string> HeadToken(std::string_view raw_query, std::string_view authorization,
                                     BlankQueryToken blank);

// A token and whether it came from the Authorization header.
struct PresentedToken {
  std::string text;
  bool bearer = false;
};

// HeadToken with its origin.
std::optional<PresentedToken> HeadTokenFrom(std::string_view raw_query,
                                            std::string_view authorization, BlankQueryToken blank);

}  // namespace korven
