#include "tls/stream_decryptor.hpp"

#include <algorithm>
#include <cstdint>

namespace tls {

namespace {

// Bytes enough for detect() to decide.
constexpr std::size_t detect_bytes = 6;

} // namespace

StreamDecryptor::StreamDecryptor(const KeyLog &keys, PlaintextSink &out,
                                 const ConnectionLimits &limits)
    : keys_(keys), out_(out), limits_(limits)
{
}

StreamDecryptor::~StreamDecryptor() = default;

void StreamDecryptor::Forward::record(const DecryptedRecord &record)
{
    owner_.maps_[record.direction & 1].add(record);
    owner_.out_.record(record);
}

bool StreamDecryptor::active(unsigned direction) const noexcept
{
    switch (found_) {
    case Found::not_yet:
        return true;
    case Found::not_tls:
        return false;
    case Found::tls:
        break;
    }
    return connection_->end_reason(direction & 1) == EndReason::none;
}

std::uint64_t StreamDecryptor::settled_offset(unsigned direction) const noexcept
{
    direction &= 1;
    switch (found_) {
    case Found::tls:
        return connection_->settled_offset(direction);
    case Found::not_yet:
        if (!first_bytes_.empty() && direction == first_direction_) {
            return first_offset_;
        }
        break;
    case Found::not_tls:
        break;
    }
    return UINT64_MAX;
}

void StreamDecryptor::data(unsigned direction, std::uint64_t offset,
                           std::span<const std::uint8_t> bytes)
{
    direction &= 1;
    if (found_ == Found::not_tls || bytes.empty()) {
        return;
    }
    if (found_ == Found::tls) {
        connection_->deliver(direction, offset, bytes);
        return;
    }
    if (first_bytes_.empty()) {
        first_direction_ = direction;
        first_offset_ = offset;
    } else if (direction != first_direction_ || offset != first_offset_ + first_bytes_.size()) {
        // The other direction, or bytes after a hole, before the first
        // ones decided: too little to say it is TLS.
        found_ = Found::not_tls;
        first_bytes_.clear();
        return;
    }
    const std::size_t take = std::min(detect_bytes - first_bytes_.size(), bytes.size());
    first_bytes_.insert(first_bytes_.end(), bytes.begin(), bytes.begin() + take);
    const Detection detection = detect(first_bytes_);
    if (detection == Detection::need_more) {
        return;
    }
    if (detection == Detection::not_tls) {
        found_ = Found::not_tls;
        std::vector<std::uint8_t>().swap(first_bytes_);
        return;
    }
    found_ = Found::tls;
    connection_ = std::make_unique<Connection>(keys_, forward_, limits_);
    connection_->deliver(first_direction_, first_offset_, first_bytes_);
    std::vector<std::uint8_t>().swap(first_bytes_);
    connection_->deliver(direction, offset + take, bytes.subspan(take));
}

void StreamDecryptor::gap(unsigned direction, std::uint64_t offset)
{
    if (found_ == Found::tls) {
        connection_->gap(direction & 1, offset);
    } else if (found_ == Found::not_yet) {
        // The first bytes are lost: the connection cannot be followed.
        found_ = Found::not_tls;
        std::vector<std::uint8_t>().swap(first_bytes_);
    }
}

void StreamDecryptor::keys_changed()
{
    if (connection_) {
        connection_->keys_changed();
    }
}

void StreamDecryptor::end(KeyLog *forget)
{
    if (!connection_) {
        return;
    }
    connection_->end();
    if (forget != nullptr && connection_->client_random() != nullptr) {
        forget->forget(*connection_->client_random());
    }
}

} // namespace tls
