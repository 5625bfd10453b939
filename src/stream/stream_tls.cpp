#include "stream/stream_tls.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "output/visible_text.hpp"
#include "tls/carrier_ledger.hpp"
#include "tls/stream_decryptor.hpp"

namespace {

// How often a live run looks at the key log, and how much it reads of it
// at a time: a client writes a few lines per connection.
constexpr long poll_interval_ns = 10'000'000;
constexpr std::size_t poll_budget = 64 * 1024;
// Malformed lines named on standard error; a key log of junk says so once
// after them.
constexpr std::uint64_t most_reports_said = 20;

std::string_view version_name(std::uint16_t version) noexcept
{
    switch (version) {
    case tls::tls13:
        return "1.3";
    case tls::tls12:
        return "1.2";
    default:
        return "?";
    }
}

std::string_view content_name(std::uint8_t type) noexcept
{
    switch (type) {
    case tls::application_data:
        return "application data";
    case tls::handshake:
        return "handshake";
    case tls::alert:
        return "alert";
    case tls::heartbeat:
        return "heartbeat";
    case tls::change_cipher_spec:
        return "change cipher spec";
    default:
        return "record";
    }
}

class TlsDirection;

} // namespace

// What both directions of a connection share: the decryption, and the
// packets that carried each direction's bytes.
struct TlsStage::Flow final : tls::PlaintextSink {
    explicit Flow(TlsStage &owner) : stage(owner), decryptor(owner.keys(), *this) {}

    void record(const tls::DecryptedRecord &record) override;
    // After the decryption had bytes, a gap or keys: a connection found to
    // be no TLS passes on what its first direction held back, and the
    // packets of bytes the decryption is done with are let go.
    void settle();
    void direction_ended(unsigned way);

    TlsStage &stage;
    tls::StreamDecryptor decryptor;
    std::array<tls::CarrierLedger, 2> ledgers;
    std::array<TlsDirection *, 2> directions = {nullptr, nullptr};
    std::uint64_t generation = 0;
    unsigned ended = 0;
};

namespace {

class TlsDirection final : public StreamDecoder {
public:
    TlsDirection(std::shared_ptr<TlsStage::Flow> flow, unsigned way)
        : flow_(std::move(flow)), way_(way)
    {
        flow_->directions[way_] = this;
    }
    // The packets are the stream matcher's: by now it released them all
    // (end_of_stream came first), or is being torn down.
    ~TlsDirection() override { flow_->directions[way_] = nullptr; }

    void deliver(const OrderedPiece &piece) override;
    void gap(std::uint64_t offset) override;
    void end_of_stream() override;
    void refresh() override;
    bool differs_from_delivered(std::uint64_t offset,
                                std::span<const std::uint8_t> copy) const override
    {
        if (flow_->decryptor.found() == tls::StreamDecryptor::Found::not_tls) {
            return const_cast<TlsDirection *>(this)->next().differs_from_delivered(offset, copy);
        }
        return false;
    }

    void plaintext(const tls::DecryptedRecord &record);
    // What was held back goes on: as it came when the connection is no
    // TLS, else as the bytes as captured beside the plaintext
    // (`clear_only`, OrderedPiece::clear_only).
    void pass_on_held(bool clear_only = false);
    void let_go_all();
    // Lets go of the packets whose bytes all lie before `offset`.
    void settle(std::uint64_t offset)
    {
        flow_->ledgers[way_].settle(offset, [](void *owner) { let_go(owner); });
    }
    bool ended() const noexcept { return ended_; }

private:
    // A piece held back while the connection's first bytes decide.
    struct Held {
        void *owner = nullptr;
        std::uint32_t payload_offset = 0;
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
    };

    PieceSink &next_link() noexcept { return next(); }

    std::shared_ptr<TlsStage::Flow> flow_;
    unsigned way_;
    bool ended_ = false;
    std::vector<Held> held_;
    // The end of the plaintext passed on.
    std::uint64_t plaintext_end_ = 0;
};

void TlsDirection::deliver(const OrderedPiece &piece)
{
    tls::StreamDecryptor &decryptor = flow_->decryptor;
    if (decryptor.found() == tls::StreamDecryptor::Found::not_tls) {
        next_link().deliver(piece);
        return;
    }
    // The search lets go of a piece that waited when it has it; here the
    // piece stops.
    if (piece.was_waiting) {
        let_go(piece.owner);
    }
    if (ended_ || !decryptor.active(way_)) {
        return;
    }
    const bool deciding = decryptor.found() == tls::StreamDecryptor::Found::not_yet;
    if (deciding) {
        held_.push_back({piece.owner, piece.payload_offset, piece.offset,
                         std::vector<std::uint8_t>(piece.bytes.begin(), piece.bytes.end())});
    }
    flow_->ledgers[way_].add(piece.owner, piece.offset, piece.offset + piece.bytes.size());
    keep(piece.owner);
    decryptor.data(way_, piece.offset, piece.bytes);
    if (decryptor.found() == tls::StreamDecryptor::Found::tls) {
        // The bytes as captured go on beside the plaintext, for the
        // --decode reader of the ClientHello sent in the clear.
        if (deciding) {
            pass_on_held(true);
        } else {
            OrderedPiece clear = piece;
            clear.was_waiting = false;
            clear.clear_only = true;
            next_link().deliver(clear);
        }
    }
    flow_->settle();
}

void TlsDirection::gap(std::uint64_t offset)
{
    tls::StreamDecryptor &decryptor = flow_->decryptor;
    if (decryptor.found() == tls::StreamDecryptor::Found::not_tls) {
        next_link().gap(offset);
        return;
    }
    decryptor.gap(way_, offset);
    flow_->settle();
    if (decryptor.found() == tls::StreamDecryptor::Found::not_tls) {
        next_link().gap(offset);
    } else {
        next_link().gap(plaintext_end_);
    }
}

void TlsDirection::end_of_stream()
{
    if (ended_) {
        return;
    }
    if (flow_->decryptor.found() == tls::StreamDecryptor::Found::not_yet) {
        // Too few bytes to say: they are searched as they came.
        pass_on_held();
    }
    ended_ = true;
    flow_->direction_ended(way_);
    let_go_all();
}

void TlsDirection::refresh()
{
    if (ended_ || flow_->decryptor.found() != tls::StreamDecryptor::Found::tls ||
        flow_->generation == flow_->stage.generation()) {
        return;
    }
    flow_->generation = flow_->stage.generation();
    flow_->decryptor.keys_changed();
    flow_->settle();
}

void TlsDirection::plaintext(const tls::DecryptedRecord &record)
{
    if (ended_ || record.plaintext.empty()) {
        return;
    }
    const tls::Connection *connection = flow_->decryptor.connection();
    PlaintextView info;
    info.version = version_name(record.version);
    const tls::Suite *suite = connection != nullptr ? connection->suite_info() : nullptr;
    info.suite = suite != nullptr ? suite->name : std::string_view("?");
    info.direction =
        connection != nullptr && connection->client_direction() == static_cast<int>(way_)
            ? "client"
            : "server";
    info.content = content_name(record.content_type);
    info.epoch = record.epoch;
    info.sequence = record.sequence;
    info.record_length = record.plaintext.size();
    const std::uint64_t start = record.cipher_offset;
    const std::uint64_t end = start + record.plaintext.size();
    flow_->ledgers[way_].overlapping(
        start, end, [&](void *owner, std::uint64_t from, std::uint64_t to) {
            const auto at = static_cast<std::size_t>(from - start);
            const auto bytes = record.plaintext.subspan(at, static_cast<std::size_t>(to - from));
            info.offset = record.plaintext_offset + at;
            info.record_offset = at;
            show(owner, info, bytes);
            // The --decode decoders read the application data alone.
            pass_on(owner, info.offset, bytes, record.content_type == tls::application_data);
        });
    plaintext_end_ = record.plaintext_offset + record.plaintext.size();
}

void TlsDirection::pass_on_held(bool clear_only)
{
    std::vector<Held> held;
    held.swap(held_);
    for (const Held &piece : held) {
        OrderedPiece raw;
        raw.owner = piece.owner;
        raw.payload_offset = piece.payload_offset;
        raw.offset = piece.offset;
        raw.bytes = piece.bytes;
        raw.clear_only = clear_only;
        next_link().deliver(raw);
    }
}

void TlsDirection::let_go_all()
{
    settle(UINT64_MAX);
}

} // namespace

void TlsStage::Flow::record(const tls::DecryptedRecord &record)
{
    if (TlsDirection *direction = directions[record.direction & 1]; direction != nullptr) {
        direction->plaintext(record);
    }
}

void TlsStage::Flow::settle()
{
    const bool not_tls = decryptor.found() == tls::StreamDecryptor::Found::not_tls;
    for (unsigned way = 0; way < 2; ++way) {
        TlsDirection *direction = directions[way];
        if (direction == nullptr || direction->ended()) {
            continue;
        }
        if (not_tls) {
            direction->pass_on_held();
        }
        const std::uint64_t settled =
            decryptor.active(way) ? decryptor.settled_offset(way) : UINT64_MAX;
        direction->settle(settled);
    }
}

void TlsStage::Flow::direction_ended(unsigned way)
{
    ended |= 1u << (way & 1);
    if (ended != 3) {
        return;
    }
    decryptor.end(&stage.keys());
    if (decryptor.found() == tls::StreamDecryptor::Found::tls &&
        decryptor.connection() != nullptr) {
        stage.count(*decryptor.connection());
    }
}

TlsStage::TlsStage(TlsCounts &counts) : counts_(counts) {}

TlsStage::~TlsStage() = default;

bool TlsStage::open(const char *path, int &error)
{
    shown_path_ = visible_text(path);
    return file_.open(path, error);
}

bool TlsStage::readable_by_others() const
{
    return file_.readable_by_others();
}

void TlsStage::say_reports()
{
    for (const tls::KeyLogReport &report : keys_.take_reports()) {
        if (reports_said_ < most_reports_said) {
            std::fprintf(stderr, "sifta: --tls-keylog %s: line %llu: %s\n", shown_path_.c_str(),
                         static_cast<unsigned long long>(report.line), report.reason);
        } else if (reports_said_ == most_reports_said) {
            std::fprintf(stderr,
                         "sifta: --tls-keylog %s: more malformed lines, not named (--stats "
                         "counts them)\n",
                         shown_path_.c_str());
        }
        ++reports_said_;
    }
    // Every malformed line, also those of which no report was kept; the
    // lines read before a run's workers were forked are counted once, by
    // the run itself.
    const std::uint64_t malformed = keys_.counts().malformed;
    counts_.keylog_malformed += malformed - malformed_counted_;
    malformed_counted_ = malformed;
}

bool TlsStage::read_some(std::size_t budget, std::size_t &fed)
{
    int error = 0;
    fed = file_.poll(keys_, budget, error);
    if (fed == 0 && error != 0) {
        std::fprintf(stderr, "sifta: --tls-keylog %s: %s\n", shown_path_.c_str(),
                     std::strerror(error));
        failed_ = true;
        return false;
    }
    return true;
}

bool TlsStage::read_all(bool whole)
{
    std::size_t fed = 0;
    do {
        if (!read_some(1u << 20, fed)) {
            return false;
        }
        say_reports();
    } while (fed != 0);
    if (whole) {
        keys_.finish();
        say_reports();
        whole_ = true;
    }
    clock_gettime(CLOCK_MONOTONIC_COARSE, &last_poll_);
    return true;
}

bool TlsStage::poll()
{
    if (whole_ || failed_) {
        return false;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const long elapsed =
        (now.tv_sec - last_poll_.tv_sec) * 1'000'000'000L + (now.tv_nsec - last_poll_.tv_nsec);
    if (elapsed < poll_interval_ns) {
        return false;
    }
    last_poll_ = now;
    const std::uint64_t before = keys_.generation();
    std::size_t fed = 0;
    read_some(poll_budget, fed);
    say_reports();
    return keys_.generation() != before;
}

std::unique_ptr<StreamDecoder> TlsStage::make(const StreamKey &, unsigned direction)
{
    if (direction == 0 || !last_flow_) {
        last_flow_ = std::make_shared<Flow>(*this);
        last_flow_->generation = keys_.generation();
    }
    std::shared_ptr<Flow> flow = last_flow_;
    if (direction != 0) {
        last_flow_.reset();
    }
    return std::make_unique<TlsDirection>(std::move(flow), direction & 1);
}

void TlsStage::count(const tls::Connection &connection) noexcept
{
    tls::Totals totals;
    totals.add(connection);
    counts_.connections += totals.connections;
    counts_.decrypted += totals.decrypted;
    counts_.without_keys += totals.without_keys;
    counts_.failed_authentication += totals.failed_authentication;
    counts_.records_decrypted += totals.records_decrypted;
    counts_.records_failed_authentication += totals.records_failed_authentication;
    counts_.records_without_keys += totals.records_without_keys;
    counts_.plaintext_bytes += totals.plaintext_bytes;
}
