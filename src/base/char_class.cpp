/*
 * Classifies one code point: ASCII by plain ranges, the rest by GLib's Unicode tables.
 */
#include "base/char_class.h"

#include <glib.h>

namespace parlix::text {

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto u = static_cast<gunichar>(c);
  if (g_unichar_isalpha(u)) return true;
  // Numbers are not letters to GLib, so characters such as ² need this second test.
  switch (g_unichar_type(u)) {
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER: return true;
    default: return false;
  }
}

}  // namespace parlix::text
