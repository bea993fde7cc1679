#pragma once
// JSON texts written elsewhere and carried whole: a long list joined from texts kept per
// element, and the one-element-per-line form replies give such lists.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace parlix::json {

// A JSON text made elsewhere, carried as a whole value and written out unchanged by dump: the
// text is not parsed again, nor checked. Only a whole value may be raw; inside an array or
// object it would not be written as its text.
Json raw(std::string_view text);
// The text of a raw value; none for any other value.
std::optional<std::string_view> raw_text(const Json& value);
// The value itself: a raw value parsed (strictly; null when its text is no JSON), any other as it is.
Json unraw(Json value);

// Appends the JSON string of `s`, as dump(Json(s)) writes it, without making a Json of it: a
// list of ten thousand records writes some megabytes of strings.
void append_quoted(std::string& out, std::string_view s);

// A JSON array written from its elements' texts, as replies carry long lists: with more than one
// element, each on a line of its own ("[\n" a ",\n" b "\n]"), so a reader can take it a slice of
// lines at a time; with one or none, compact.
class LinesArray {
 public:
  void reserve(std::size_t bytes);
  void add(std::string_view element);
  // Begins the next element: the text to append it to, in place, instead of add's copy.
  std::string& next();
  std::string take() &&;

 private:
  std::string text_ = "[\n";
  std::size_t count_ = 0;
};

}  // namespace parlix::json
