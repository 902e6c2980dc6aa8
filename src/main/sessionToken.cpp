/*
 * Extracts a login token from a parsed form or a request's head and lower-cases it through
 * NormalizeToken. HeadTokenFrom tries the query before the header, and HeadToken reuses its choice
 * but drops the origin. Nothing is kept between calls.
 */
#include "sessionToken.h"

#include "Util.h"
#include "httpProxy_form.h"

namespace korven {

std::string NormalizeToken(std::string_view raw) { return ToLower(raw); }

std::string FormToken(const Form& form) { return NormalizeToken(form.Get("token")); }

std::optional<std::string> BearerToken(std::string_view authorization) {
  constexpr std::string_view kBearer = "bearer ";
  // The seven characters "Bearer " alone give nullopt; at least one more must follow.
  if (authorization.size() <= kBearer.size() ||
      !EqualsIgnoringCase(authorization.substr(0, kBearer.size()), kBearer)) {
    return std::nullopt;
  }
  std::string_view token = authorization.substr(kBearer.size());
  const size_t first = token.find_first_not_of(' ');
  // Only spaces followed: the result is an empty token, not nullopt, so HeadTokenFrom still
  // reports a bearer token.
  if (first == std::string_view::npos) return std::string();
  token = token.substr(first);
  // A non-space exists here, so the search cannot return npos; "ab  " is cut to 2 characters.
  token = token.substr(0, token.find_last_not_of(' ') + 1);
  return NormalizeToken(token);
}

std::optional<PresentedToken> HeadTokenFrom(std::string_view raw_query,
                                            std::string_view authorization, BlankQueryToken blank) {
  const Form query = Form::ParseQuery(raw_query);
  if (query.Has("token")) {
    std::string token = FormToken(query);
    if (!token.empty() || blank == BlankQueryToken::kIsToken) {
      return PresentedToken{std::move(token), false};
    }
  }
  if (auto bearer = BearerToken(authorization)) return PresentedToken{std::move(*bearer), true};
  return std::nullopt;
}

std::optional<std::string> HeadToken(std::string_view raw_query, std::string_view authorization,
                                     BlankQueryToken blank) {
  auto token = HeadTokenFrom(raw_query, authorization, blank);
  if (!token) return std::nullopt;
  return std::move(token->text);
}

}  // namespace korven
