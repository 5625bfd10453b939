#include "encode.hpp"

#include <stdexcept>

#include <brotli/encode.h>
#include <zlib.h>

namespace test_encode {

namespace {

std::string deflate_with(std::string_view data, int window_bits)
{
    z_stream stream = {};
    if (deflateInit2(&stream, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

} // namespace

std::string gzip(std::string_view data)
{
    return deflate_with(data, 16 + 15);
}
std::string zlib(std::string_view data)
{
    return deflate_with(data, 15);
}
std::string raw_deflate(std::string_view data)
{
    return deflate_with(data, -15);
}

std::string brotli(std::string_view data)
{
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t *>(data.data()), &size,
                               reinterpret_cast<std::uint8_t *>(out.data()))) {
        throw std::runtime_error("brotli");
    }
    out.resize(size);
    return out;
}

std::string apply(std::string_view data, std::string_view codings)
{
    std::string out(data);
    while (!codings.empty()) {
        const std::size_t comma = codings.find(',');
        std::string_view name = codings.substr(0, comma);
        while (!name.empty() && name.front() == ' ') {
            name.remove_prefix(1);
        }
        if (name == "gzip" || name == "x-gzip") {
            out = gzip(out);
        } else if (name == "deflate") {
            out = zlib(out);
        } else if (name == "raw-deflate") {
            out = raw_deflate(out);
        } else if (name == "br") {
            out = brotli(out);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        codings.remove_prefix(comma + 1);
    }
    return out;
}

} // namespace test_encode
