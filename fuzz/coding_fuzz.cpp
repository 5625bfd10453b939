// Fuzz target: the content codings of an HTTP body (gzip, deflate in both
// forms, brotli, stacked), fed whole and in pieces.
//
// Input layout:
//   byte 0  bits 0-1  the coding applied last (gzip, deflate, br, none)
//           bits 2-3  the coding applied before it (none, gzip, deflate, br)
//           bits 4-6  the piece size: 1, 2, 3, 7, 64, 512, 4096, whole
//   then    the encoded body.
//
// Always: the output stays within the room given, a decompressor within
// its memory bound, and the pieces give what the whole gives (the bytes,
// and whether it failed).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "content/codings.hpp"

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "coding_fuzz: %s\n", what);
    std::abort();
}

constexpr std::uint64_t room = 1024 * 1024;

DecodeFailure decode(std::span<const ContentCoding> applied, std::span<const std::uint8_t> body,
                     std::size_t step, std::vector<std::uint8_t> &out)
{
    CodingChain chain(applied, 4 * 1024 * 1024);
    DecodeFailure failure = DecodeFailure::none;
    for (std::size_t at = 0; at < body.size() && failure == DecodeFailure::none; at += step) {
        failure = chain.feed(body.subspan(at, std::min(step, body.size() - at)), out, room);
        if (out.size() > room) {
            fail("output past the room given");
        }
    }
    return failure == DecodeFailure::none ? chain.finish() : failure;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    constexpr std::array<ContentCoding, 4> last = {ContentCoding::gzip, ContentCoding::deflate,
                                                   ContentCoding::br, ContentCoding::identity};
    constexpr std::array<ContentCoding, 4> before = {ContentCoding::identity, ContentCoding::gzip,
                                                     ContentCoding::deflate, ContentCoding::br};
    constexpr std::array<std::size_t, 8> steps = {1, 2, 3, 7, 64, 512, 4096, 1 << 30};
    std::vector<ContentCoding> applied;
    if (before[data[0] >> 2 & 3] != ContentCoding::identity) {
        applied.push_back(before[data[0] >> 2 & 3]);
    }
    if (last[data[0] & 3] != ContentCoding::identity) {
        applied.push_back(last[data[0] & 3]);
    }
    const auto body = std::span(data + 1, size - 1);
    std::vector<std::uint8_t> whole;
    const DecodeFailure whole_failure = decode(applied, body, body.size() + 1, whole);
    std::vector<std::uint8_t> pieces;
    const DecodeFailure pieces_failure = decode(applied, body, steps[data[0] >> 4 & 7], pieces);
    // Which of two stacked codings meets bad data first depends on how far
    // the pieces let the bytes flow, so only failing or not must agree.
    if ((whole_failure == DecodeFailure::none) != (pieces_failure == DecodeFailure::none)) {
        fail("pieces end another way than the whole");
    }
    if (whole_failure == DecodeFailure::none && whole != pieces) {
        fail("pieces give other bytes than the whole");
    }
    return 0;
}
