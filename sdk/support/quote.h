// Quote: a string in double quotes with escapes, for error texts (the "%q" verb).
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Double quotes around `s`; \" \\ \a \b \f \n \r \t \v; \xNN for other ASCII controls
// and for each byte of invalid UTF-8; \uNNNN or \UNNNNNNNN for other non-printable
// characters; printable characters as they are.
std::string Quote(std::string_view s);

}  // namespace orvane
