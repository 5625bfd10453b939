#include "content/tls.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace {

// RFC 8446, 5.1: the record header is type, legacy version, length.
constexpr std::uint8_t record_change_cipher_spec = 20;
constexpr std::uint8_t record_handshake = 22;
// A record's plaintext is at most 2^14 bytes; a little more is taken, as
// old stacks sent.
constexpr std::size_t most_record = 16384 + 2048;
constexpr std::uint8_t handshake_client_hello = 1;
constexpr std::uint16_t extension_server_name = 0;
constexpr std::uint16_t extension_alpn = 16;

// A cursor over bytes that refuses to read past their end.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool skip(std::size_t count) noexcept
    {
        if (bytes_.size() - at_ < count) {
            return false;
        }
        at_ += count;
        return true;
    }
    std::optional<unsigned> u8() noexcept
    {
        if (at_ >= bytes_.size()) {
            return std::nullopt;
        }
        return bytes_[at_++];
    }
    std::optional<unsigned> u16() noexcept
    {
        if (bytes_.size() - at_ < 2) {
            return std::nullopt;
        }
        const unsigned value = bytes_[at_] << 8 | bytes_[at_ + 1];
        at_ += 2;
        return value;
    }
    // The next `count` bytes, or nothing when fewer are left.
    std::optional<std::span<const std::uint8_t>> take(std::size_t count) noexcept
    {
        if (bytes_.size() - at_ < count) {
            return std::nullopt;
        }
        const auto part = bytes_.subspan(at_, count);
        at_ += count;
        return part;
    }
    bool done() const noexcept { return at_ == bytes_.size(); }
    std::size_t remaining() const noexcept { return bytes_.size() - at_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

void append_name(std::string &text, std::span<const std::uint8_t> name)
{
    for (const std::uint8_t c : name) {
        if (c > 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
}

} // namespace

DecodedUnit decode_client_hello(std::span<const std::uint8_t> body)
{
    DecodedUnit unit;
    unit.kind = UnitKind::tls_client_hello;
    Cursor hello(body);
    std::string sni;
    std::string alpn;
    const auto finish = [&](DecodeFailure failure) {
        if (!sni.empty()) {
            unit.text = "sni " + sni;
        }
        if (!alpn.empty()) {
            unit.text += unit.text.empty() ? "alpn " : " alpn ";
            unit.text += alpn;
        }
        unit.failure = failure;
        return std::move(unit);
    };
    // legacy_version, random, legacy_session_id, cipher_suites,
    // legacy_compression_methods (RFC 8446, 4.1.2).
    std::optional<unsigned> length;
    if (!hello.skip(2 + 32) || !(length = hello.u8()) || *length > 32 || !hello.skip(*length) ||
        !(length = hello.u16()) || !hello.skip(*length) || !(length = hello.u8()) ||
        !hello.skip(*length)) {
        return finish(DecodeFailure::bad_tls);
    }
    if (hello.done()) {
        // A hello without extensions (TLS 1.0 allows it).
        return finish(DecodeFailure::none);
    }
    const auto extensions_length = hello.u16();
    if (!extensions_length) {
        return finish(DecodeFailure::bad_tls);
    }
    // A hello cut short (the first datagram of a QUIC hello, say) still
    // gives the extensions that are whole.
    const bool cut_short = *extensions_length > hello.remaining();
    const auto extensions =
        hello.take(std::min<std::size_t>(*extensions_length, hello.remaining()));
    Cursor list(*extensions);
    while (!list.done()) {
        const auto type = list.u16();
        const auto size = list.u16();
        std::optional<std::span<const std::uint8_t>> data;
        if (!type || !size || !(data = list.take(*size))) {
            return finish(DecodeFailure::bad_tls);
        }
        Cursor extension(*data);
        if (*type == extension_server_name && sni.empty()) {
            // ServerNameList: entries of a type (0: host_name) and a name.
            const auto names_length = extension.u16();
            std::optional<std::span<const std::uint8_t>> names;
            if (!names_length || !(names = extension.take(*names_length))) {
                return finish(DecodeFailure::bad_tls);
            }
            Cursor entries(*names);
            while (!entries.done()) {
                const auto name_type = entries.u8();
                const auto name_length = entries.u16();
                std::optional<std::span<const std::uint8_t>> name;
                if (!name_type || !name_length || !(name = entries.take(*name_length))) {
                    return finish(DecodeFailure::bad_tls);
                }
                if (*name_type == 0 && sni.empty() && !name->empty()) {
                    append_name(sni, *name);
                }
            }
        } else if (*type == extension_alpn && alpn.empty()) {
            // ProtocolNameList: names of 1 to 255 bytes.
            const auto names_length = extension.u16();
            std::optional<std::span<const std::uint8_t>> names;
            if (!names_length || !(names = extension.take(*names_length))) {
                return finish(DecodeFailure::bad_tls);
            }
            Cursor entries(*names);
            std::string protocols;
            while (!entries.done()) {
                const auto name_length = entries.u8();
                std::optional<std::span<const std::uint8_t>> name;
                if (!name_length || !(name = entries.take(*name_length))) {
                    return finish(DecodeFailure::bad_tls);
                }
                if (!protocols.empty()) {
                    protocols += ',';
                }
                append_name(protocols, *name);
            }
            alpn = protocols;
        }
    }
    return finish(cut_short ? DecodeFailure::bad_tls : DecodeFailure::none);
}

bool TlsClientStream::message_room(Direction &way, std::size_t more, std::size_t most,
                                   UnitSink &sink)
{
    if (make_room(way.message, more, way.share, most)) {
        return true;
    }
    sink.failure(DecodeFailure::memory_budget);
    way.off = true;
    drop(way);
    return false;
}

void TlsClientStream::drop(Direction &way) noexcept
{
    way.message = {};
    way.share.hold(0);
}

void TlsClientStream::handshake_bytes(Direction &way, unsigned direction, std::uint64_t offset,
                                      std::span<const std::uint8_t> bytes, UnitSink &sink)
{
    while (!bytes.empty() && !way.off) {
        if (way.message.size() < 4) {
            const std::size_t take = std::min<std::size_t>(4 - way.message.size(), bytes.size());
            if (!message_room(way, take, most_hello_ + 4, sink)) {
                return;
            }
            way.message.insert(way.message.end(), bytes.begin(),
                               bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            offset += take;
            if (way.message.size() < 4) {
                return;
            }
            if (way.message[0] != handshake_client_hello) {
                // The server's side, or the client's later messages.
                way.off = true;
                drop(way);
                return;
            }
        }
        const std::size_t length = static_cast<std::size_t>(way.message[1]) << 16 |
                                   static_cast<std::size_t>(way.message[2]) << 8 | way.message[3];
        if (length > most_hello_) {
            way.off = true;
            drop(way);
            sink.failure(DecodeFailure::bad_tls);
            return;
        }
        const std::size_t take = std::min(length + 4 - way.message.size(), bytes.size());
        if (!message_room(way, take, length + 4, sink)) {
            return;
        }
        way.message.insert(way.message.end(), bytes.begin(),
                           bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        offset += take;
        if (way.message.size() == length + 4) {
            DecodedUnit unit = decode_client_hello(std::span(way.message).subspan(4));
            unit.direction = direction & 1;
            unit.text_offset = way.message_offset;
            unit.source = {way.message_offset, offset};
            sink.unit(std::move(unit));
            way.message.clear();
        }
    }
}

void TlsClientStream::data(unsigned direction, std::uint64_t offset,
                           std::span<const std::uint8_t> bytes, UnitSink &sink)
{
    Direction &way = ways_[direction & 1];
    if (way.off || bytes.empty()) {
        return;
    }
    if (!way.started) {
        way.started = true;
        way.next_offset = offset;
    } else if (offset > way.next_offset) {
        gap(direction, offset, sink);
        return;
    } else if (offset < way.next_offset) {
        const std::uint64_t seen = way.next_offset - offset;
        if (seen >= bytes.size()) {
            return;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(seen));
        offset = way.next_offset;
    }
    way.next_offset = offset + bytes.size();
    while (!bytes.empty() && !way.off) {
        if (way.record_left == 0) {
            if (way.header_count == 0 && way.message.empty()) {
                way.message_offset = offset;
            }
            const std::size_t take = std::min<std::size_t>(5 - way.header_count, bytes.size());
            std::copy_n(bytes.begin(), take, way.header + way.header_count);
            way.header_count += take;
            bytes = bytes.subspan(take);
            offset += take;
            if (way.header_count < 5) {
                // The first bytes already tell a handshake record.
                if (!way.seen_record && (way.header[0] != record_handshake ||
                                         (way.header_count > 1 && way.header[1] != 3))) {
                    way.off = true;
                }
                return;
            }
            way.header_count = 0;
            const std::uint8_t type = way.header[0];
            const std::size_t length = static_cast<std::size_t>(way.header[3]) << 8 | way.header[4];
            const bool handshake = type == record_handshake;
            if (!way.seen_record && (!handshake || way.header[1] != 3 || way.header[2] > 4)) {
                way.off = true;
                return;
            }
            if (!handshake && type != record_change_cipher_spec) {
                way.off = true;
                drop(way);
                return;
            }
            if (length == 0 || length > most_record) {
                if (!way.message.empty()) {
                    sink.failure(DecodeFailure::bad_tls);
                }
                way.off = true;
                drop(way);
                return;
            }
            way.seen_record = true;
            way.record_left = length;
            way.record_is_handshake = handshake;
            continue;
        }
        const std::size_t take = std::min(way.record_left, bytes.size());
        if (way.record_is_handshake) {
            handshake_bytes(way, direction, offset, bytes.first(take), sink);
        }
        way.record_left -= take;
        bytes = bytes.subspan(take);
        offset += take;
    }
}

void TlsClientStream::gap(unsigned direction, std::uint64_t offset, UnitSink &sink)
{
    Direction &way = ways_[direction & 1];
    if (way.off || !way.started || offset <= way.next_offset) {
        return;
    }
    if (!way.message.empty()) {
        sink.failure(DecodeFailure::gap);
    }
    way.off = true;
    drop(way);
}

void TlsClientStream::end(UnitSink &sink)
{
    end(0, sink);
    end(1, sink);
}

void TlsClientStream::end(unsigned direction, UnitSink &sink)
{
    Direction &way = ways_[direction & 1];
    if (!way.off && !way.message.empty()) {
        sink.failure(DecodeFailure::cut);
    }
    way.off = true;
    drop(way);
}
