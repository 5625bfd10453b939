// The HTTP message decoder: each case is a conversation of pieces in both
// directions, fed whole and cut into pieces of a few sizes (so that every
// line, chunk size and compressed block is also split), and the units and
// failures it must give. Every unit's map must lead back to the stream
// bytes it came from.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/http.hpp"
#include "encode.hpp"

namespace {

struct Collector : UnitSink {
    std::vector<DecodedUnit> units;
    std::vector<DecodeFailure> failures;
    void unit(DecodedUnit &&decoded) override { units.push_back(std::move(decoded)); }
    void failure(DecodeFailure reason) override { failures.push_back(reason); }
};

struct Piece {
    unsigned direction = 0;
    std::string bytes;
    // Bytes lost before this piece.
    std::uint64_t gap_before = 0;
};

struct Want {
    UnitKind kind = UnitKind::http_request;
    // The start line, without its line end.
    std::string start;
    std::string body;
    std::vector<std::string> codings;
    DecodeFailure failure = DecodeFailure::none;
    // The body decoded before bad data is a beginning of `body`.
    bool prefix = false;
};

struct Case {
    std::string name;
    std::vector<Piece> pieces;
    std::vector<Want> units;
    std::vector<DecodeFailure> failures;
    DecodeLimits limits;
    bool end = true;
};

std::string bytes_of(const std::vector<std::uint8_t> &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

struct Conversation {
    Collector collector;
    // Each direction's stream, with NUL bytes where bytes were lost.
    std::string streams[2];
};

// Feeds the pieces, each cut into parts of at most `cut` bytes (0: whole),
// and ends the connection.
void feed(const Case &test, std::size_t cut, Conversation &run)
{
    HttpConnection connection(test.limits);
    for (const Piece &piece : test.pieces) {
        std::string &stream = run.streams[piece.direction];
        if (piece.gap_before > 0) {
            stream.append(piece.gap_before, '\0');
            connection.gap(piece.direction, stream.size(), run.collector);
        }
        const std::size_t step = cut == 0 ? piece.bytes.size() : cut;
        for (std::size_t at = 0; at < piece.bytes.size(); at += step) {
            const std::string part = piece.bytes.substr(at, step);
            connection.data(
                piece.direction, stream.size(),
                std::span(reinterpret_cast<const std::uint8_t *>(part.data()), part.size()),
                run.collector);
            stream += part;
        }
    }
    if (test.end) {
        connection.end(run.collector);
    }
}

std::string response(std::string_view headers, std::string_view body)
{
    return "HTTP/1.1 200 OK\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

std::string chunked(std::string_view body, std::size_t size)
{
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += size) {
        const std::string_view part = body.substr(at, size);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", part.size());
        out += line;
        out += part;
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string length_response(std::string_view codings, std::string_view body)
{
    const std::string encoded = test_encode::apply(body, codings);
    std::string headers = "Content-Length: " + std::to_string(encoded.size()) + "\r\n";
    if (!codings.empty()) {
        headers += "Content-Encoding: " + std::string(codings) + "\r\n";
    }
    return response(headers, encoded);
}

const std::string text = "The quick brown fox jumps over the lazy dog; marker-42 sits here. ";

std::string long_text(std::size_t copies)
{
    std::string out;
    for (std::size_t i = 0; i < copies; ++i) {
        out += text + std::to_string(i) + "\n";
    }
    return out;
}

const std::string get = "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n";
constexpr auto request = UnitKind::http_request;
constexpr auto reply = UnitKind::http_response;

std::vector<Case> cases()
{
    std::vector<Case> table;
    const std::string body = long_text(40);
    table.push_back({"request and plain response",
                     {{0, get}, {1, length_response("", "hello marker")}},
                     {{request, "GET /index.html HTTP/1.1", "", {}},
                      {reply, "HTTP/1.1 200 OK", "hello marker", {}}}});
    for (const char *codings : {"gzip", "x-gzip", "deflate", "raw-deflate", "br", "gzip, br",
                                "br, gzip", "deflate, gzip, br"}) {
        std::string header = codings;
        if (header == "raw-deflate") {
            header = "deflate";
        }
        std::vector<std::string> removed;
        for (std::size_t at = 0; at < header.size();) {
            const std::size_t comma = header.find(", ", at);
            removed.push_back(header.substr(at, comma - at));
            at = comma == std::string::npos ? header.size() : comma + 2;
        }
        const std::string encoded = test_encode::apply(body, codings);
        table.push_back({std::string("Content-Length and ") + codings,
                         {{1, response("Content-Length: " + std::to_string(encoded.size()) +
                                           "\r\nContent-Encoding: " + header + "\r\n",
                                       encoded)}},
                         {{reply, "HTTP/1.1 200 OK", body, removed}}});
        std::vector<std::string> with_chunked = removed;
        with_chunked.emplace_back("chunked");
        table.push_back(
            {std::string("chunked and ") + codings,
             {{1, response("Transfer-Encoding: chunked\r\nContent-Encoding: " + header + "\r\n",
                           chunked(encoded, 100))}},
             {{reply, "HTTP/1.1 200 OK", body, with_chunked}}});
    }
    table.push_back({"chunk extensions, white space, bare line ends and trailers",
                     {{1, response("Transfer-Encoding: chunked\r\n",
                                   "5;name=value;other\r\nhello\r\n6 ; ext\r\n world\r\n1\n!\n"
                                   "0;last\r\nX-Checksum: 1\r\nX-More: 2\r\n\r\n")},
                      {1, length_response("", "next")}},
                     {{reply, "HTTP/1.1 200 OK", "hello world!", {"chunked"}},
                      {reply, "HTTP/1.1 200 OK", "next", {}}}});
    table.push_back({"transfer codings before chunked",
                     {{1, response("Transfer-Encoding: gzip, chunked\r\n",
                                   chunked(test_encode::gzip(body), 333))}},
                     {{reply, "HTTP/1.1 200 OK", body, {"gzip", "chunked"}}}});
    table.push_back(
        {"pipelined requests, HEAD, 100, 204 and 304 without bodies",
         {{0, "HEAD /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"
              "POST /c HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nbody"
              "GET /d HTTP/1.1\r\n\r\n"},
          {1, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n"
              "HTTP/1.1 304 Not Modified\r\nContent-Length: 500\r\n\r\n"
              "HTTP/1.1 100 Continue\r\n\r\n"
              "HTTP/1.1 204 No Content\r\n\r\n"
              "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nend"}},
         {{request, "HEAD /a HTTP/1.1", "", {}},
          {request, "GET /b HTTP/1.1", "", {}},
          {request, "POST /c HTTP/1.1", "body", {}},
          {request, "GET /d HTTP/1.1", "", {}},
          {reply, "HTTP/1.1 200 OK", "", {}},
          {reply, "HTTP/1.1 304 Not Modified", "", {}},
          {reply, "HTTP/1.1 100 Continue", "", {}},
          {reply, "HTTP/1.1 204 No Content", "", {}},
          {reply, "HTTP/1.1 200 OK", "end", {}}}});
    table.push_back(
        {"HTTP/1.0 body to the end of the connection, empty lines before a request",
         {{0, "\r\n\r\nGET / HTTP/1.0\r\n\r\n"},
          {1, "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + test_encode::gzip(body)}},
         {{request, "GET / HTTP/1.0", "", {}}, {reply, "HTTP/1.0 200 OK", body, {"gzip"}}}});
    table.push_back({"a body to the end is cut when the connection is not ended",
                     {{1, "HTTP/1.0 200 OK\r\n\r\nno end"}},
                     {},
                     {},
                     {},
                     false});
    table.push_back({"a message cut by the end of the connection",
                     {{1, response("Content-Length: 100\r\n", "only this")}},
                     {{reply, "HTTP/1.1 200 OK", "only this", {}, DecodeFailure::cut}}});
    table.push_back({"a head cut by the end after a first message",
                     {{1, length_response("", "x") + "HTTP/1.1 200 OK\r\nContent-"}},
                     {{reply, "HTTP/1.1 200 OK", "x", {}}},
                     {DecodeFailure::cut}});
    table.push_back(
        {"a bad chunk size ends the direction",
         {{1, response("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\nzz\r\n") +
                  length_response("", "lost")}},
         {{reply, "HTTP/1.1 200 OK", "hello", {"chunked"}, DecodeFailure::bad_chunk_size}}});
    table.push_back({"a chunk size of 16 hexadecimal digits",
                     {{1, response("Transfer-Encoding: chunked\r\n", "1000000000000000\r\nabc")}},
                     {{reply, "HTTP/1.1 200 OK", "", {"chunked"}, DecodeFailure::bad_chunk_size}}});
    table.push_back(
        {"chunk data not followed by its line end",
         {{1, response("Transfer-Encoding: chunked\r\n", "2\r\nabc\r\n0\r\n\r\n")}},
         {{reply, "HTTP/1.1 200 OK", "ab", {"chunked"}, DecodeFailure::bad_chunk_size}}});
    {
        std::string bad_gzip = test_encode::gzip(body);
        bad_gzip[bad_gzip.size() / 2] ^= 0x55;
        bad_gzip[bad_gzip.size() / 2 + 1] ^= 0x55;
        table.push_back({"bad gzip data, then the next message",
                         {{1, response("Content-Length: " + std::to_string(bad_gzip.size()) +
                                           "\r\nContent-Encoding: gzip\r\n",
                                       bad_gzip) +
                                  length_response("", "next")}},
                         {{reply, "HTTP/1.1 200 OK", body, {"gzip"}, DecodeFailure::bad_gzip, true},
                          {reply, "HTTP/1.1 200 OK", "next", {}}}});
    }
    {
        const std::string whole = test_encode::gzip(body);
        const std::string cut_short = whole.substr(0, whole.size() - 20);
        table.push_back(
            {"a gzip stream that stops short of its end",
             {{1, response("Content-Length: " + std::to_string(cut_short.size()) +
                               "\r\nContent-Encoding: gzip\r\n",
                           cut_short)}},
             {{reply, "HTTP/1.1 200 OK", body, {"gzip"}, DecodeFailure::bad_gzip, true}}});
        const std::string broken_br = "\xff\xff\xff\xff" + test_encode::brotli(body);
        table.push_back({"bad brotli data",
                         {{1, response("Content-Length: " + std::to_string(broken_br.size()) +
                                           "\r\nContent-Encoding: br\r\n",
                                       broken_br)}},
                         {{reply, "HTTP/1.1 200 OK", "", {"br"}, DecodeFailure::bad_brotli}}});
        const std::string members = test_encode::gzip("first ") + test_encode::gzip("second");
        table.push_back({"gzip members one after another",
                         {{1, response("Content-Length: " + std::to_string(members.size()) +
                                           "\r\nContent-Encoding: gzip\r\n",
                                       members)}},
                         {{reply, "HTTP/1.1 200 OK", "first second", {"gzip"}}}});
        // A 0x1f after a member that no 0x8b follows is trailing data, also
        // when the pieces cut the body between the two bytes.
        const std::string trailing = test_encode::gzip("first ") + "\x1f>E";
        table.push_back({"bytes after a gzip member that only look like another",
                         {{1, response("Content-Length: " + std::to_string(trailing.size()) +
                                           "\r\nContent-Encoding: gzip\r\n",
                                       trailing)}},
                         {{reply, "HTTP/1.1 200 OK", "first ", {"gzip"}}}});
    }
    {
        // Six codings stacked: the last four applied are removed.
        const std::string stacked =
            test_encode::apply("deep", "gzip, gzip, gzip, gzip, gzip, gzip");
        const std::string two_left = test_encode::apply("deep", "gzip, gzip");
        table.push_back(
            {"at most four codings are removed",
             {{1, response("Content-Length: " + std::to_string(stacked.size()) +
                               "\r\nContent-Encoding: gzip, gzip, gzip, gzip, gzip, gzip\r\n",
                           stacked)}},
             {{reply,
               "HTTP/1.1 200 OK",
               two_left,
               {"gzip", "gzip", "gzip", "gzip"},
               DecodeFailure::unknown_coding}}});
    }
    table.push_back({"an unknown coding: the body as it stands",
                     {{1, response("Content-Length: 6\r\nContent-Encoding: zstd\r\n", "abcdef")}},
                     {{reply, "HTTP/1.1 200 OK", "abcdef", {}, DecodeFailure::unknown_coding}}});
    table.push_back(
        {"the codings after an unknown one are removed",
         {{1, response("Content-Length: " + std::to_string(test_encode::gzip("inner").size()) +
                           "\r\nContent-Encoding: zstd, gzip\r\n",
                       test_encode::gzip("inner"))}},
         {{reply, "HTTP/1.1 200 OK", "inner", {"gzip"}, DecodeFailure::unknown_coding}}});
    {
        // The message bound: the body is kept up to it.
        DecodeLimits small;
        small.message_bytes = 1000;
        const std::string zeros(5000, '0');
        table.push_back(
            {"the message bound, plain and compressed",
             {{1, length_response("", zeros) + length_response("gzip", zeros)}},
             {{reply, "HTTP/1.1 200 OK", zeros.substr(0, 1000), {}, DecodeFailure::bomb_bound},
              {reply,
               "HTTP/1.1 200 OK",
               zeros.substr(0, 1000),
               {"gzip"},
               DecodeFailure::bomb_bound}},
             {},
             small});
        DecodeLimits ratio;
        ratio.ratio = 100;
        ratio.ratio_after = 100000;
        const std::string many(2000000, 'a');
        Case bomb{"the ratio bound", {{1, length_response("gzip", many)}}, {}, {}, ratio};
        // What came out up to the bound stays; the test below checks its size.
        table.push_back(bomb);
        DecodeLimits connection;
        connection.connection_bytes = 6;
        table.push_back({"the connection bound",
                         {{1, length_response("", "abcd") + length_response("", "efgh") +
                                  length_response("", "ijkl")}},
                         {{reply, "HTTP/1.1 200 OK", "abcd", {}},
                          {reply, "HTTP/1.1 200 OK", "ef", {}, DecodeFailure::bomb_bound},
                          {reply, "HTTP/1.1 200 OK", "", {}, DecodeFailure::bomb_bound}},
                         {},
                         connection});
        DecodeLimits memory;
        memory.coding_memory = 1000;
        table.push_back({"a decompressor past its memory bound",
                         {{1, length_response("gzip", "abc")}},
                         {{reply, "HTTP/1.1 200 OK", "", {"gzip"}, DecodeFailure::bomb_bound}},
                         {},
                         memory});
    }
    {
        DecodeLimits small;
        small.header_bytes = 200;
        std::string flood = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < 50; ++i) {
            flood += "X-Flood: " + std::to_string(i) + "\r\n";
        }
        table.push_back({"a header flood", {{1, flood}}, {}, {DecodeFailure::header_bound}, small});
        table.push_back({"a first line that never ends is not HTTP",
                         {{1, "GET /" + std::string(300, 'a')}},
                         {},
                         {},
                         small});
    }
    table.push_back({"not HTTP: a TLS record, a binary stream, a word too long for a method",
                     {{0, std::string("\x16\x03\x01\x00\x05hello", 10)},
                      {1, "SSH-2.0-OpenSSH_9.2 then binary\r\n\r\n"}},
                     {},
                     {}});
    table.push_back({"a bad start line after a message",
                     {{1, length_response("", "ok") + "garbage line\r\n\r\n"}},
                     {{reply, "HTTP/1.1 200 OK", "ok", {}}},
                     {DecodeFailure::bad_header}});
    table.push_back({"Content-Length values that differ, and one that is no number",
                     {{1, response("Content-Length: 3, 4\r\n", "abcd")},
                      {0, "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"}},
                     {{reply, "HTTP/1.1 200 OK", "", {}, DecodeFailure::bad_header},
                      {request, "POST / HTTP/1.1", "", {}, DecodeFailure::bad_header}}});
    table.push_back({"a Content-Length list of one number repeated",
                     {{1, response("Content-Length: 3, 3\r\n", "abc")}},
                     {{reply, "HTTP/1.1 200 OK", "abc", {}}}});
    table.push_back({"a request whose transfer coding does not end in chunked",
                     {{0, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nxx"}},
                     {{request, "POST / HTTP/1.1", "", {}, DecodeFailure::bad_header}}});
    table.push_back({"a response whose transfer coding does not end in chunked runs to the end",
                     {{1, response("Transfer-Encoding: chunked, identity\r\n", "raw")}},
                     {{reply, "HTTP/1.1 200 OK", "raw", {}, DecodeFailure::unknown_coding}}});
    table.push_back(
        {"an upgrade ends both directions",
         {{0, "GET /chat HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"},
          {1, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x05hello"},
          {0, "GET /not-http HTTP/1.1\r\n\r\n"}},
         {{request, "GET /chat HTTP/1.1", "", {}},
          {reply, "HTTP/1.1 101 Switching Protocols", "", {}}}});
    table.push_back({"a gap inside a body of known length: the next message is read",
                     {{1, response("Content-Length: 20\r\n", "0123456789")},
                      {1, length_response("", "after"), 10}},
                     {{reply, "HTTP/1.1 200 OK", "0123456789", {}, DecodeFailure::gap},
                      {reply, "HTTP/1.1 200 OK", "after", {}}}});
    table.push_back({"a gap inside chunk data, then the rest of the chunks",
                     {{1, response("Transfer-Encoding: chunked\r\n", "a\r\n01234")},
                      {1, "\r\n3\r\nabc\r\n0\r\n\r\n", 5}},
                     {{reply, "HTTP/1.1 200 OK", "01234", {"chunked"}, DecodeFailure::gap}}});
    table.push_back({"a gap in the headers ends the direction",
                     {{1, "HTTP/1.1 200 OK\r\nContent-"},
                      {1, "Length: 2\r\n\r\nab" + length_response("", "lost"), 7}},
                     {},
                     {DecodeFailure::gap}});
    table.push_back({"a gap in a body to the end: the message is marked",
                     {{1, "HTTP/1.0 200 OK\r\n\r\nbefore"}, {1, "after", 100}},
                     {{reply, "HTTP/1.0 200 OK", "before", {}, DecodeFailure::gap}}});
    return table;
}

TEST(HttpDecode, EveryCaseInPiecesOfEverySize)
{
    for (const Case &test : cases()) {
        SCOPED_TRACE(test.name);
        for (const std::size_t cut :
             {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1448}}) {
            if (cut == 1 && test.pieces.size() > 0 && test.pieces[0].bytes.size() > 200000) {
                continue;
            }
            SCOPED_TRACE("cut " + std::to_string(cut));
            Conversation run;
            feed(test, cut, run);
            const auto &units = run.collector.units;
            if (test.name == "the ratio bound") {
                ASSERT_EQ(units.size(), 1u);
                EXPECT_EQ(units[0].failure, DecodeFailure::bomb_bound);
                EXPECT_GE(units[0].body.size(), 100000u);
                EXPECT_LT(units[0].body.size(), 2000000u);
                continue;
            }
            ASSERT_EQ(units.size(), test.units.size());
            for (std::size_t i = 0; i < units.size(); ++i) {
                SCOPED_TRACE("unit " + std::to_string(i));
                const DecodedUnit &got = units[i];
                const Want &want = test.units[i];
                EXPECT_EQ(got.kind, want.kind);
                EXPECT_EQ(got.text.substr(0, got.text.find_first_of("\r\n")), want.start);
                if (want.prefix) {
                    EXPECT_EQ(bytes_of(got.body), want.body.substr(0, got.body.size()));
                } else {
                    EXPECT_EQ(bytes_of(got.body), want.body);
                }
                EXPECT_EQ(got.codings, want.codings);
                EXPECT_EQ(decode_failure_name(got.failure), decode_failure_name(want.failure));
                // The text is the stream's bytes where it says it starts.
                const std::string &stream = run.streams[got.direction];
                EXPECT_EQ(stream.compare(
                              got.text_offset, std::min(got.text.size(), got.text.find("\r\n\r\n")),
                              got.text, 0, std::min(got.text.size(), got.text.find("\r\n\r\n"))),
                          0);
                // The map covers the body in order, each run inside the
                // unit's bytes; byte for byte where nothing was compressed.
                std::uint64_t decoded = 0;
                for (const OffsetRun &mapped : got.body_map) {
                    EXPECT_EQ(mapped.decoded, decoded);
                    decoded += mapped.length;
                    EXPECT_GE(mapped.encoded, got.source.start);
                    EXPECT_LE(mapped.encoded + mapped.encoded_length, got.source.end);
                    if (got.exact_map) {
                        EXPECT_EQ(stream.substr(mapped.encoded, mapped.encoded_length),
                                  bytes_of(got.body).substr(mapped.decoded, mapped.length));
                    }
                }
                EXPECT_EQ(decoded, got.body.size());
                EXPECT_EQ(got.exact_map, want.codings.empty() ||
                                             want.codings == std::vector<std::string>{"chunked"});
            }
            std::vector<std::string> failures;
            for (const auto reason : run.collector.failures) {
                failures.emplace_back(decode_failure_name(reason));
            }
            std::vector<std::string> wanted;
            for (const auto reason : test.failures) {
                wanted.emplace_back(decode_failure_name(reason));
            }
            EXPECT_EQ(failures, wanted);
        }
    }
}

// A match in a compressed body leads back to the segments whose
// decompression gave out its bytes: at most the two around it, never the
// whole body.
TEST(HttpDecodeMap, CompressedMatchPointsAtItsSegments)
{
    std::string body = long_text(3000);
    const std::string marker = "UNIQUE-MARKER-IN-THE-BODY";
    const std::size_t marker_at = body.size() * 2 / 3;
    body.insert(marker_at, marker);
    for (const char *coding : {"gzip", "br"}) {
        SCOPED_TRACE(coding);
        Case test{"map", {{1, length_response(coding, body)}}, {}};
        Conversation run;
        feed(test, 1448, run);
        ASSERT_EQ(run.collector.units.size(), 1u);
        const DecodedUnit &unit = run.collector.units[0];
        ASSERT_EQ(bytes_of(unit.body), body);
        const auto sources = body_sources(unit, marker_at, marker_at + marker.size());
        ASSERT_FALSE(sources.empty());
        std::uint64_t covered = 0;
        for (const StreamRange &range : sources) {
            covered += range.end - range.start;
        }
        EXPECT_LE(covered, 2u * 1448);
        EXPECT_GT(sources.front().start, unit.text.size());
    }
}

// Chunked and plain bodies map byte for byte, across chunk boundaries.
TEST(HttpDecodeMap, ChunkedMatchIsExact)
{
    const std::string body = long_text(20);
    Case test{"map", {{1, response("Transfer-Encoding: chunked\r\n", chunked(body, 50))}}, {}};
    Conversation run;
    feed(test, 100, run);
    ASSERT_EQ(run.collector.units.size(), 1u);
    const DecodedUnit &unit = run.collector.units[0];
    ASSERT_TRUE(unit.exact_map);
    const std::size_t at = body.find("marker-42", 500);
    const auto sources = body_sources(unit, at, at + 9);
    std::string found;
    for (const StreamRange &range : sources) {
        found += run.streams[1].substr(range.start, range.end - range.start);
    }
    // The marker may straddle a chunk boundary: the sources then hold the
    // chunk framing between its halves, and nothing else.
    std::string framing_free;
    for (const StreamRange &range : sources) {
        framing_free += run.streams[1].substr(range.start, range.end - range.start);
    }
    EXPECT_NE(found.find("marker"), std::string::npos);
    std::uint64_t covered = 0;
    for (const StreamRange &range : sources) {
        covered += range.end - range.start;
    }
    EXPECT_EQ(covered, 9u);
}

} // namespace

namespace {

// A body kept whole and decoded in one call gives what decoding it piece by
// piece gives: the same units with the same bytes, failures and bounds, and,
// once a match asks for it, the same map; however the stream is cut.
TEST(HttpDecode, BodiesDecodedWholeGiveTheSame)
{
    // Bodies that were decoded in one call, and those that went piece by
    // piece after all.
    std::size_t at_once = 0;
    std::size_t by_pieces = 0;
    for (const Case &test : cases()) {
        SCOPED_TRACE(test.name);
        for (const std::size_t cut :
             {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1448}}) {
            if (cut == 1 && test.pieces.size() > 0 && test.pieces[0].bytes.size() > 200000) {
                continue;
            }
            SCOPED_TRACE("cut " + std::to_string(cut));
            Conversation pieces;
            feed(test, cut, pieces);
            Case whole_case = test;
            whole_case.limits.whole_bodies = true;
            Conversation whole;
            feed(whole_case, cut, whole);
            EXPECT_EQ(whole.collector.failures, pieces.collector.failures);
            ASSERT_EQ(whole.collector.units.size(), pieces.collector.units.size());
            for (std::size_t i = 0; i < whole.collector.units.size(); ++i) {
                SCOPED_TRACE("unit " + std::to_string(i));
                DecodedUnit &got = whole.collector.units[i];
                const DecodedUnit &want = pieces.collector.units[i];
                EXPECT_EQ(got.kind, want.kind);
                EXPECT_EQ(got.text, want.text);
                EXPECT_EQ(got.text_offset, want.text_offset);
                EXPECT_EQ(got.source.start, want.source.start);
                EXPECT_EQ(got.source.end, want.source.end);
                EXPECT_EQ(bytes_of(got.body), bytes_of(want.body));
                EXPECT_EQ(got.codings, want.codings);
                EXPECT_EQ(decode_failure_name(got.failure), decode_failure_name(want.failure));
                EXPECT_EQ(got.exact_map, want.exact_map);
                ++(got.whole ? at_once : by_pieces);
                complete_body_map(got);
                EXPECT_FALSE(got.whole);
                ASSERT_EQ(got.body_map.size(), want.body_map.size());
                for (std::size_t run = 0; run < got.body_map.size(); ++run) {
                    EXPECT_EQ(got.body_map[run].decoded, want.body_map[run].decoded);
                    EXPECT_EQ(got.body_map[run].length, want.body_map[run].length);
                    EXPECT_EQ(got.body_map[run].encoded, want.body_map[run].encoded);
                    EXPECT_EQ(got.body_map[run].encoded_length, want.body_map[run].encoded_length);
                }
            }
        }
    }
    EXPECT_GT(at_once, 40u);
    EXPECT_GT(by_pieces, 40u);
}

} // namespace
