// Fuzz target: the key log reader.
//
// Input layout:
//   byte 0  bits 0-6  the size of the pieces the text is fed in (0: whole)
//           bit 7     small bounds: 4 client randoms, 2 reports
//   then    the key log text.
//
// Checked besides the sanitizers: the text fed in pieces gives what it
// gives fed whole (counts, reports, the secrets of each client random that
// stays); the bounds hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tls/keylog.hpp"

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "keylog_fuzz: %s\n", what);
    std::abort();
}

bool same_counts(const tls::KeyLogCounts &a, const tls::KeyLogCounts &b)
{
    return a.lines == b.lines && a.secrets == b.secrets && a.skipped == b.skipped &&
           a.malformed == b.malformed && a.dropped == b.dropped &&
           a.reports_dropped == b.reports_dropped;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::size_t piece = data[0] & 0x7f;
    tls::KeyLogLimits limits;
    if ((data[0] & 0x80) != 0) {
        limits.max_connections = 4;
        limits.max_reports = 2;
    }
    const std::span<const std::uint8_t> text(data + 1, size - 1);
    tls::KeyLog whole(limits);
    whole.feed(text);
    whole.finish();
    tls::KeyLog pieces(limits);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t take = piece == 0 ? text.size() : std::min(piece, text.size() - at);
        pieces.feed(text.subspan(at, take));
        at += take;
    }
    pieces.finish();
    if (!same_counts(whole.counts(), pieces.counts()) ||
        whole.connections() != pieces.connections()) {
        fail("pieces and the whole text differ");
    }
    const auto a = whole.take_reports();
    const auto b = pieces.take_reports();
    if (a.size() != b.size() || a.size() > limits.max_reports) {
        fail("reports differ or exceed the bound");
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].line != b[i].line || std::strcmp(a[i].reason, b[i].reason) != 0 ||
            a[i].line == 0 || a[i].line > whole.counts().lines) {
            fail("a report differs");
        }
    }
    if (whole.connections() > limits.max_connections) {
        fail("more client randoms than the bound");
    }
    // Every client random of a line still held has the same secrets.
    if (text.size() >= 64) {
        tls::Random random = {};
        bool hex = true;
        for (std::size_t i = 0; i < 32 && hex; ++i) {
            auto digit = [&](std::uint8_t c) -> int {
                return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            };
            const int high = digit(text[2 * i]);
            const int low = digit(text[2 * i + 1]);
            hex = high >= 0 && low >= 0;
            random[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
        if (hex) {
            const tls::ConnectionSecrets *x = whole.find(random);
            const tls::ConnectionSecrets *y = pieces.find(random);
            if ((x == nullptr) != (y == nullptr)) {
                fail("a client random found in one log only");
            }
            for (std::size_t label = 0; x != nullptr && label < tls::key_label_count; ++label) {
                if (!(x->secrets[label] == y->secrets[label])) {
                    fail("secrets differ");
                }
            }
        }
    }
    return 0;
}
