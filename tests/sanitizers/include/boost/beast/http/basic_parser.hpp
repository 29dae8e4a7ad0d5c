// Beast's HTTP parser as the sanitized GCC build sees it (CMakeLists.txt puts this folder ahead
// of the system's there, and only there): the real header, with two of its faults kept to it.
#pragma once

#include <boost/version.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Its content_length() returns boost::none as a boost::optional<std::uint64_t>, whose storage
// for a scalar stays unset when empty and is copied whole with it. That copy is harmless, but
// with the sanitizers' instrumentation in the way GCC can no longer see that nothing reads the
// unset value, and warns in every file that parses HTTP with Beast.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The sanitized build keeps assertions on, and Boost's are among them. Before Boost 1.86 one of
// the parser's is wrong: parse_chunk_header asserts `n >= 5` where a last chunk can come in
// pieces ("0\r\n", then "\r", then "\n") and 4 bytes are a valid state, answered by need_more;
// the release build (no assertions) reads such an answer whole. Inside this header only,
// Boost's assertions go to the handler below, which lets that one through and stops the
// program on every other, as assert() would.
#if BOOST_VERSION < 108600 && !defined(NDEBUG) && !defined(BOOST_ENABLE_ASSERT_HANDLER) && \
    !defined(BOOST_DISABLE_ASSERTS)
#define TESSAVINBUNDLE_BEAST_PARSER_ASSERTS
#define BOOST_ENABLE_ASSERT_HANDLER
#include <boost/assert.hpp>

namespace boost {
inline void assertion_failed(char const* expr, char const* function, char const* file, long line) {
    static constexpr char Parser[] = "boost/beast/http/impl/basic_parser.ipp";
    const std::size_t length = std::strlen(file);
    const bool inParser = length >= sizeof Parser - 1 && std::strcmp(file + length - (sizeof Parser - 1), Parser) == 0;
    if (inParser && std::strcmp(expr, "n >= 5") == 0)
        return;
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
    std::abort();
}
inline void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                                 long line) {
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
    std::abort();
}
} // namespace boost
#endif

#include_next <boost/beast/http/basic_parser.hpp>

// Boost's assertions after this header are the usual ones again.
#ifdef TESSAVINBUNDLE_BEAST_PARSER_ASSERTS
#undef TESSAVINBUNDLE_BEAST_PARSER_ASSERTS
#undef BOOST_ENABLE_ASSERT_HANDLER
#include <boost/assert.hpp>
#endif

#pragma GCC diagnostic pop
