// Beast's HTTP parser as the sanitized GCC build sees it (CMakeLists.txt puts this folder ahead
// of the system's there, and only there): the real header, with GCC's -Wmaybe-uninitialized off
// inside it and nowhere else.
//
// Its content_length() returns boost::none as a boost::optional<std::uint64_t>, whose storage
// for a scalar stays unset when empty and is copied whole with it. That copy is harmless, but
// with the sanitizers' instrumentation in the way GCC can no longer see that nothing reads the
// unset value, and warns in every file that parses HTTP with Beast.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include_next <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop
