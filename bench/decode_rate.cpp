// The rate of the decompressors --decode uses, on bodies like those of
// bench/gen_http_capture.py (about 16 KB of text from 16 words, gzip level
// 6 and brotli quality 5): zlib's streaming inflate fed 1448-byte segments
// into 16 KiB blocks as the HTTP decoder feeds it, zlib in one call,
// libdeflate in one call, and brotli streaming and in one call. Prints MB/s
// of decoded output (MB = 10^6 bytes), the best of several rounds.
//
// Build: g++ -std=c++20 -O2 -o decode_rate bench/decode_rate.cpp -lz -ldeflate -lbrotlidec
//        -lbrotlienc
// Run:   decode_rate [BODIES]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <libdeflate.h>
#include <zlib.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes make_body(std::mt19937 &rng)
{
    static const char *const words[] = {"alpha", "bravo",    "charlie", "delta",  "echo", "foxtrot",
                                        "golf",  "hotel",    "india",   "juliet", "kilo", "lima",
                                        "mike",  "november", "oscar",   "papa"};
    std::string text;
    for (int i = 0; i < 2400; ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += words[rng() % 16];
    }
    text += '\n';
    return Bytes(text.begin(), text.end());
}

Bytes gzip_of(const Bytes &in)
{
    z_stream z = {};
    deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, in.size()) + 64);
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes brotli_of(const Bytes &in)
{
    Bytes out(BrotliEncoderMaxCompressedSize(in.size()));
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(),
                          &size, out.data());
    out.resize(size);
    return out;
}

double best_rate(std::size_t decoded, const std::function<void()> &round)
{
    double best = 0;
    for (int i = 0; i < 7; ++i) {
        const auto start = std::chrono::steady_clock::now();
        round();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::max(best, static_cast<double>(decoded) / took.count() / 1e6);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::mt19937 rng(42);
    std::vector<Bytes> plain, gz, br;
    std::size_t decoded = 0;
    std::size_t gz_bytes = 0;
    std::size_t br_bytes = 0;
    for (int i = 0; i < count; ++i) {
        plain.push_back(make_body(rng));
        gz.push_back(gzip_of(plain.back()));
        br.push_back(brotli_of(plain.back()));
        decoded += plain.back().size();
        gz_bytes += gz.back().size();
        br_bytes += br.back().size();
    }
    std::printf("%d bodies, %.1f MB decoded, gzip %.1f MB, br %.1f MB\n", count, decoded / 1e6,
                gz_bytes / 1e6, br_bytes / 1e6);
    Bytes block(16384);
    Bytes out;
    out.reserve(1 << 20);
    volatile std::size_t sink = 0;

    const double zlib_stream = best_rate(decoded, [&] {
        for (const Bytes &body : gz) {
            z_stream z = {};
            inflateInit2(&z, 16 + 15);
            out.clear();
            for (std::size_t at = 0; at < body.size(); at += 1448) {
                z.next_in = const_cast<Bytef *>(body.data() + at);
                z.avail_in = static_cast<uInt>(std::min<std::size_t>(1448, body.size() - at));
                do {
                    z.next_out = block.data();
                    z.avail_out = static_cast<uInt>(block.size());
                    const int result = inflate(&z, Z_NO_FLUSH);
                    out.insert(out.end(), block.data(),
                               block.data() + (block.size() - z.avail_out));
                    if (result != Z_OK) {
                        break;
                    }
                } while (z.avail_in > 0 || z.avail_out == 0);
            }
            inflateEnd(&z);
            sink = sink + out.size();
        }
    });
    const double zlib_whole = best_rate(decoded, [&] {
        for (std::size_t i = 0; i < gz.size(); ++i) {
            z_stream z = {};
            inflateInit2(&z, 16 + 15);
            out.resize(plain[i].size());
            z.next_in = const_cast<Bytef *>(gz[i].data());
            z.avail_in = static_cast<uInt>(gz[i].size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            inflate(&z, Z_FINISH);
            inflateEnd(&z);
            sink = sink + z.total_out;
        }
    });
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    const double deflate_whole = best_rate(decoded, [&] {
        for (std::size_t i = 0; i < gz.size(); ++i) {
            out.resize(plain[i].size());
            std::size_t got = 0;
            libdeflate_gzip_decompress(d, gz[i].data(), gz[i].size(), out.data(), out.size(), &got);
            sink = sink + got;
        }
    });
    libdeflate_free_decompressor(d);
    const double brotli_stream = best_rate(decoded, [&] {
        for (const Bytes &body : br) {
            BrotliDecoderState *s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
            out.clear();
            for (std::size_t at = 0; at < body.size(); at += 1448) {
                std::size_t in_left = std::min<std::size_t>(1448, body.size() - at);
                const std::uint8_t *next_in = body.data() + at;
                for (;;) {
                    std::size_t out_left = block.size();
                    std::uint8_t *next_out = block.data();
                    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
                        s, &in_left, &next_in, &out_left, &next_out, nullptr);
                    out.insert(out.end(), block.data(), block.data() + (block.size() - out_left));
                    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
                        break;
                    }
                }
            }
            BrotliDecoderDestroyInstance(s);
            sink = sink + out.size();
        }
    });
    const double brotli_whole = best_rate(decoded, [&] {
        for (std::size_t i = 0; i < br.size(); ++i) {
            out.resize(plain[i].size());
            std::size_t size = out.size();
            BrotliDecoderDecompress(br[i].size(), br[i].data(), &size, out.data());
            sink = sink + size;
        }
    });
    std::printf("zlib inflate, 1448-byte pieces: %7.0f MB/s\n", zlib_stream);
    std::printf("zlib inflate, one call:         %7.0f MB/s\n", zlib_whole);
    std::printf("libdeflate, one call:           %7.0f MB/s\n", deflate_whole);
    std::printf("brotli, 1448-byte pieces:       %7.0f MB/s\n", brotli_stream);
    std::printf("brotli, one call:               %7.0f MB/s\n", brotli_whole);
    return 0;
}
