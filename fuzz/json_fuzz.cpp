// Fuzz target: the JSON writer against a real parser. Arbitrary bytes go
// through the writer as a string, as a payload ({"text"} or {"base64"}) and,
// decoded as a frame, as a whole packet object with its match spans; RapidJSON
// parses each result strictly (UTF-8 validated) and the target checks that
// the bytes come back exactly.
//
// Input layout:
//   byte 0     bits 0-2  link type of the frame, an index into `link_types`
//              bit 3     the frame's payload is searched for "a|\xff|x*", whose
//                        empty matches give a span at every other byte
//              bits 4-7  digits of the time's fraction (taken modulo 10)
//   bytes 1-8  the time: seconds (5 bytes, signed) and fraction (3 bytes)
//   rest       the bytes, and the frame
//
// A failed check prints what it found and aborts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <pcap/dlt.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "decode/decode.hpp"
#include "match/pattern.hpp"
#include "output/json.hpp"
#include "output/json_printer.hpp"

namespace {

constexpr std::array<int, 7> link_types = {DLT_NULL, DLT_EN10MB, DLT_IEEE802, DLT_SLIP,
                                           DLT_PPP,  DLT_FDDI,   DLT_RAW};

re_pattern_buffer pattern = {};

[[noreturn]] void fail(const char *what, const std::string &json)
{
    std::fprintf(stderr, "json_fuzz: %s\n  in: %.400s\n", what, json.c_str());
    std::abort();
}

// RFC 3629 by code point arithmetic, apart from the writer's table: a
// sequence is well formed when its bits make a code point that needs
// exactly its length, is no surrogate and is at most U+10FFFF.
bool reference_utf8(std::span<const std::uint8_t> bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const std::uint8_t lead = bytes[at];
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        if ((lead & 0xe0) == 0xc0) {
            length = 2;
            code = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            code = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (bytes.size() - at < length) {
            return false;
        }
        for (std::size_t next = 1; next < length; ++next) {
            if ((bytes[at + next] & 0xc0) != 0x80) {
                return false;
            }
            code = code << 6 | (bytes[at + next] & 0x3f);
        }
        const std::uint32_t lowest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
        at += length;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> decode_base64(const char *text, std::size_t length)
{
    if (length % 4 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::uint32_t group = 0;
    int bits = 0;
    for (std::size_t at = 0; at < length; ++at) {
        const char c = text[at];
        int value;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+' || c == '/') {
            value = c == '+' ? 62 : 63;
        } else if (c == '=' && at + 2 >= length) {
            continue;
        } else {
            return std::nullopt;
        }
        group = group << 6 | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(group >> bits));
        }
    }
    return bytes;
}

// The text must be one JSON value and nothing that a JavaScript reader
// would take for a line end inside a string.
void parse_or_die(rapidjson::Document &document, const std::string &json)
{
    if (json.find("\xe2\x80\xa8") != std::string::npos ||
        json.find("\xe2\x80\xa9") != std::string::npos) {
        fail("a raw U+2028 or U+2029", json);
    }
    for (const char c : json) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n') {
            fail("a raw control character", json);
        }
    }
    document.Parse<rapidjson::kParseValidateEncodingFlag>(json.data(), json.size());
    if (document.HasParseError()) {
        std::fprintf(stderr, "json_fuzz: %s at %zu\n",
                     rapidjson::GetParseError_En(document.GetParseError()),
                     document.GetErrorOffset());
        fail("does not parse", json);
    }
}

bool same_bytes(const rapidjson::Value &value, std::span<const std::uint8_t> bytes)
{
    return value.IsString() && value.GetStringLength() == bytes.size() &&
           (bytes.empty() || std::memcmp(value.GetString(), bytes.data(), bytes.size()) == 0);
}

// {"text": ...} exactly for valid UTF-8, {"base64": ...} otherwise, and the
// bytes back either way.
void check_payload(const rapidjson::Value &payload, std::span<const std::uint8_t> bytes,
                   const std::string &json)
{
    if (!payload.IsObject() || payload.MemberCount() != 1) {
        fail("the payload is not an object of one member", json);
    }
    const bool valid = reference_utf8(bytes);
    if (valid != is_valid_utf8(bytes)) {
        fail("the writer and the reference disagree about UTF-8", json);
    }
    if (valid) {
        if (!payload.HasMember("text") || !same_bytes(payload["text"], bytes)) {
            fail("valid UTF-8 does not come back as its text", json);
        }
        return;
    }
    if (!payload.HasMember("base64") || !payload["base64"].IsString()) {
        fail("invalid UTF-8 is not in base64", json);
    }
    const rapidjson::Value &digits = payload["base64"];
    const std::optional<std::vector<std::uint8_t>> back =
        decode_base64(digits.GetString(), digits.GetStringLength());
    if (!back || *back != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {
        fail("the base64 does not give the bytes back", json);
    }
}

void check_string(std::span<const std::uint8_t> bytes)
{
    std::string json;
    append_json_string(json, bytes);
    rapidjson::Document document;
    parse_or_die(document, json);
    if (!document.IsString()) {
        fail("a string is not a string", json);
    }
    // Valid UTF-8 comes back as it was; invalid bytes become U+FFFD, so
    // what comes back is valid and never shorter.
    if (reference_utf8(bytes) ? !same_bytes(document, bytes)
                              : document.GetStringLength() < bytes.size()) {
        fail("the string does not come back", json);
    }
}

void check_bytes(std::span<const std::uint8_t> bytes)
{
    std::string json;
    append_json_bytes(json, bytes);
    rapidjson::Document document;
    parse_or_die(document, json);
    check_payload(document, bytes, json);
}

void check_packet(std::span<const std::uint8_t> frame_bytes, std::uint8_t options,
                  const CaptureTime &time)
{
    const LinkDecoder *link = link_decoder_for(link_types[(options & 0x07) % link_types.size()]);
    CapturedFrame frame;
    frame.bytes = frame_bytes;
    frame.time = time;
    frame.number = frame_bytes.size();
    std::optional<PacketView> view = decode_frame(frame, *link);
    if (!view) {
        return;
    }
    std::vector<MatchSpan> spans;
    if ((options & 0x08) != 0) {
        find_match_spans(pattern, view->payload, view->payload_length, 0, spans);
    }
    std::string json;
    append_packet_object(json, *view, spans, Selection::after_context);
    if (json.empty() || json.back() != '\n' || json.find('\n') != json.size() - 1) {
        fail("a packet object is not one line", json);
    }
    rapidjson::Document document;
    parse_or_die(document, json);
    if (!document.IsObject() || !document.HasMember("payload") || !document.HasMember("matches") ||
        !document.HasMember("time") || !document.HasMember("time_iso") ||
        !document["frame"].IsUint64() || document["frame"].GetUint64() != frame.number ||
        !document["payload_length"].IsInt() ||
        document["payload_length"].GetInt() != view->payload_length) {
        fail("a packet object lacks a field or has a wrong one", json);
    }
    check_payload(document["payload"], view->payload_bytes(), json);
    const rapidjson::Value &matches = document["matches"];
    if (!matches.IsArray() || matches.Size() != spans.size()) {
        fail("the matches are not the spans", json);
    }
    for (rapidjson::SizeType at = 0; at < matches.Size(); ++at) {
        if (matches[at]["start"].GetUint64() != spans[at].start ||
            matches[at]["end"].GetUint64() != spans[at].end ||
            spans[at].end > view->payload_bytes().size()) {
            fail("a match is not its span", json);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    PatternText prepared = build_pattern_text("a|\xff|x*", false, false);
    if (prepared.error != nullptr ||
        compile_pattern(pattern, prepared.text, false).error != nullptr) {
        std::fprintf(stderr, "json_fuzz: the pattern does not compile\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 9) {
        return 0;
    }
    const std::uint8_t options = data[0];
    CaptureTime time;
    std::uint64_t seconds = 0;
    for (std::size_t at = 1; at <= 5; ++at) {
        seconds = seconds << 8 | data[at];
    }
    // Sign-extend the 40-bit seconds.
    time.seconds = static_cast<std::int64_t>(seconds << 24) / (std::int64_t{1} << 24);
    time.fraction = static_cast<std::uint32_t>(data[6]) << 16 |
                    static_cast<std::uint32_t>(data[7]) << 8 | data[8];
    time.fraction_digits = static_cast<std::uint8_t>((options >> 4) % 10);
    const std::span<const std::uint8_t> bytes(data + 9, size - 9);

    check_string(bytes);
    check_bytes(bytes);
    check_packet(bytes, options, time);
    return 0;
}
