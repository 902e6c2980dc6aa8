// Reading the management API's form fields the way the controllers share:
// integers written as decimal text, and lists sent as JSON text in one field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "httpProxy_form.h"

namespace korven {

// The field as a decimal integer (an optional sign, then digits only); 0 when
// the field is absent, empty, not a number or out of range.
int64_t FormInt64(const Form& form, const std::string& key);
// As FormInt64, 0 as well when the value does not fit an int.
int FormInt(const Form& form, const std::string& key);

// A JSON array of texts. Empty text gives an empty list. Text that is not
// such an array logs "参数解码错误 %s" with the text and gives the texts that
// could be read: none when it is not a JSON array, the text elements of an
// array holding other values too. Empty texts are dropped: they name nothing.
std::vector<std::string> DecodeTextList(const std::string& text);

// What a grant change uses of one listed grant.
struct PermTimes {
  std::string id;
  int64_t expireat = 0;
  int64_t ttime = 0;
};

// A JSON array of grant objects, read like DecodeTextList: an element that is
// no object, or has no text "id", is left out; a time that is no integer
// reads as 0. Either is logged as "参数解码错误 %s".
std::vector<PermTimes> DecodePermTimes(const std::string& text);

}  // namespace korven
