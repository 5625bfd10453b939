#include "content/codings.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <brotli/decode.h>
#include <libdeflate.h>
#include <zlib.h>

#include "base/ascii.hpp"

namespace {

bool equal_folded(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (sifta::fold_ascii(a[i]) != sifta::fold_ascii(b[i])) {
            return false;
        }
    }
    return true;
}

// The allocator handed to zlib and brotli: it counts what a decompressor
// holds and refuses what would pass the bound, so that a stream that asks
// for a large window fails instead of taking the memory.
struct CountedMemory {
    std::size_t used = 0;
    std::size_t bound = 0;
    bool refused = false;
    // The budget of all connections' decoders, when there is one: a block
    // it cannot give is refused too.
    DecodeBudget *budget = nullptr;
    bool budget_refused = false;

    // Each block starts with its size, aligned for any type.
    static constexpr std::size_t prefix = alignof(std::max_align_t);

    void *take(std::size_t size) noexcept
    {
        if (size > bound - used || size > bound) {
            refused = true;
            return nullptr;
        }
        if (budget != nullptr && !budget->take(size + prefix)) {
            budget_refused = true;
            return nullptr;
        }
        auto *block = static_cast<unsigned char *>(std::malloc(size + prefix));
        if (block == nullptr) {
            if (budget != nullptr) {
                budget->give(size + prefix);
            }
            refused = true;
            return nullptr;
        }
        std::memcpy(block, &size, sizeof size);
        used += size;
        return block + prefix;
    }
    void give(void *address) noexcept
    {
        if (address == nullptr) {
            return;
        }
        auto *block = static_cast<unsigned char *>(address) - prefix;
        std::size_t size = 0;
        std::memcpy(&size, block, sizeof size);
        used -= size;
        if (budget != nullptr) {
            budget->give(size + prefix);
        }
        std::free(block);
    }
};

void *zlib_take(void *opaque, unsigned items, unsigned size)
{
    const std::size_t total = static_cast<std::size_t>(items) * size;
    return static_cast<CountedMemory *>(opaque)->take(total);
}
void zlib_give(void *opaque, void *address)
{
    static_cast<CountedMemory *>(opaque)->give(address);
}
void *brotli_take(void *opaque, std::size_t size)
{
    return static_cast<CountedMemory *>(opaque)->take(size);
}
void brotli_give(void *opaque, void *address)
{
    static_cast<CountedMemory *>(opaque)->give(address);
}

constexpr std::size_t block_size = 16384;

// RFC 1950, 2.2: a zlib header is CMF then FLG, method 8, a window of at
// most 32 KiB and CMF*256+FLG a multiple of 31. A deflate body that does not
// start with one is taken as raw deflate data (RFC 1951).
constexpr bool zlib_header(unsigned cmf, unsigned flg) noexcept
{
    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
}

} // namespace

WholeInflater::WholeInflater() : state_(libdeflate_alloc_decompressor()) {}

WholeInflater::~WholeInflater()
{
    if (state_ != nullptr) {
        libdeflate_free_decompressor(state_);
    }
}

bool WholeInflater::decode(ContentCoding coding, std::span<const std::uint8_t> in,
                           std::vector<std::uint8_t> &out, std::size_t most,
                           std::size_t memory_bound, BudgetShare &share)
{
    if (state_ == nullptr || in.size() < 2 || !out.empty() ||
        (coding != ContentCoding::gzip && coding != ContentCoding::deflate) ||
        memory_bound < chain_memory) {
        return false;
    }
    const bool gzip = coding == ContentCoding::gzip;
    std::size_t guess = 0;
    if (gzip) {
        // RFC 1952, 2.3: the magic bytes and method 8 first (what is not
        // gzip is the chain's to refuse, with nothing taken for it); a
        // header with its own check (FHCRC), which zlib tests and this
        // decoder does not, is left to the chain. ISIZE, the last four
        // bytes, is the size of a body of one member: past what deflate
        // can give from these bytes (at most 1032 to 1) it is not one.
        if (in.size() < 18 || in[0] != 0x1f || in[1] != 0x8b || in[2] != 8 || (in[3] & 0x02) != 0) {
            return false;
        }
        const std::uint32_t isize = static_cast<std::uint32_t>(in[in.size() - 4]) |
                                    static_cast<std::uint32_t>(in[in.size() - 3]) << 8 |
                                    static_cast<std::uint32_t>(in[in.size() - 2]) << 16 |
                                    static_cast<std::uint32_t>(in[in.size() - 1]) << 24;
        if (isize / 1032 > in.size()) {
            return false;
        }
        guess = std::min<std::size_t>(isize, most);
    } else {
        guess = std::min(most, std::max<std::size_t>(in.size() * 8, 4096));
    }
    const bool zlib = !gzip && zlib_header(in[0], in[1]);
    for (;;) {
        // The room for the guess (a second, larger one after the first
        // was short), or nothing decoded.
        out.clear();
        if (!make_room(out, guess, share, guess)) {
            return false;
        }
        out.resize(guess);
        std::size_t used_in = 0;
        std::size_t used_out = 0;
        libdeflate_result result = LIBDEFLATE_BAD_DATA;
        if (gzip) {
            result = libdeflate_gzip_decompress_ex(state_, in.data(), in.size(), out.data(), guess,
                                                   &used_in, &used_out);
        } else if (zlib) {
            result = libdeflate_zlib_decompress_ex(state_, in.data(), in.size(), out.data(), guess,
                                                   &used_in, &used_out);
        } else {
            result = libdeflate_deflate_decompress_ex(state_, in.data(), in.size(), out.data(),
                                                      guess, &used_in, &used_out);
        }
        if (result == LIBDEFLATE_INSUFFICIENT_SPACE && guess < most) {
            guess = most;
            continue;
        }
        // After a gzip member, the magic bytes of another one (or the
        // first of them, last) are the chain's, which reads members one
        // after another.
        const std::span<const std::uint8_t> rest = in.subspan(used_in);
        if (result != LIBDEFLATE_SUCCESS ||
            (gzip && ((rest.size() >= 2 && rest[0] == 0x1f && rest[1] == 0x8b) ||
                      (rest.size() == 1 && rest[0] == 0x1f)))) {
            out.clear();
            return false;
        }
        out.resize(used_out);
        return true;
    }
}

ContentCoding content_coding(std::string_view token) noexcept
{
    if (equal_folded(token, "gzip") || equal_folded(token, "x-gzip")) {
        return ContentCoding::gzip;
    }
    if (equal_folded(token, "deflate")) {
        return ContentCoding::deflate;
    }
    if (equal_folded(token, "br")) {
        return ContentCoding::br;
    }
    if (equal_folded(token, "identity")) {
        return ContentCoding::identity;
    }
    return ContentCoding::unknown;
}

struct CodingChain::Stage {
    ContentCoding coding = ContentCoding::identity;
    CountedMemory memory;
    bool received = false;
    // A gzip member ended with the input: another may follow.
    bool member_done = false;
    // After a member, a 0x1f came last: the byte after it says whether it
    // begins another member (0x1f 0x8b) or is trailing data, however the
    // body was cut into pieces.
    bool magic_held = false;
    bool started = false;
    bool ended = false;
    // deflate: the first two bytes decide between the zlib form and raw
    // data; they wait here until both are in.
    std::array<std::uint8_t, 2> first = {};
    std::size_t first_count = 0;
    z_stream zlib = {};
    BrotliDecoderState *brotli = nullptr;
    // Written by the decompressor before it is read.
    std::array<std::uint8_t, block_size> block;

    ~Stage()
    {
        if (started && coding != ContentCoding::br) {
            inflateEnd(&zlib);
        }
        if (brotli != nullptr) {
            BrotliDecoderDestroyInstance(brotli);
        }
    }

    DecodeFailure bad() const noexcept
    {
        if (memory.budget_refused) {
            return DecodeFailure::memory_budget;
        }
        if (memory.refused) {
            return DecodeFailure::bomb_bound;
        }
        switch (coding) {
        case ContentCoding::gzip:
            return DecodeFailure::bad_gzip;
        case ContentCoding::deflate:
            return DecodeFailure::bad_deflate;
        default:
            return DecodeFailure::bad_brotli;
        }
    }

    bool start_zlib(int window_bits) noexcept
    {
        zlib.zalloc = zlib_take;
        zlib.zfree = zlib_give;
        zlib.opaque = &memory;
        started = inflateInit2(&zlib, window_bits) == Z_OK;
        return started;
    }
};

CodingChain::CodingChain(std::span<const ContentCoding> applied, std::size_t memory_bound,
                         DecodeBudget *budget)
    : share_(budget)
{
    if (!share_.hold(applied.size() * sizeof(Stage))) {
        // Not even the stages fit: every call says so.
        failure_ = DecodeFailure::memory_budget;
        return;
    }
    // Removed in the reverse of the order applied.
    for (std::size_t i = applied.size(); i-- > 0;) {
        // Its block is written before it is read: not cleared first.
        auto stage = std::make_unique_for_overwrite<Stage>();
        stage->coding = applied[i];
        stage->memory.bound = memory_bound;
        stage->memory.budget = budget;
        stages_.push_back(std::move(stage));
    }
}

CodingChain::~CodingChain() = default;

DecodeFailure CodingChain::feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t> &out,
                                std::uint64_t room, BudgetShare *share)
{
    if (failure_ == DecodeFailure::none) {
        out_share_ = share;
        failure_ = push(0, in, out, room);
        out_share_ = nullptr;
    }
    return failure_;
}

DecodeFailure CodingChain::push(std::size_t level, std::span<const std::uint8_t> in,
                                std::vector<std::uint8_t> &out, std::uint64_t room)
{
    if (level == stages_.size()) {
        const std::uint64_t left = room > out.size() ? room - out.size() : 0;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
        if (out_share_ != nullptr &&
            !make_room(out, take, *out_share_, static_cast<std::size_t>(room), block_size)) {
            // What the buffer has room for already is kept.
            const std::size_t fits = out.capacity() - out.size();
            out.insert(out.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(fits));
            return DecodeFailure::memory_budget;
        }
        out.insert(out.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
        return take < in.size() ? DecodeFailure::bomb_bound : DecodeFailure::none;
    }
    Stage &stage = *stages_[level];
    if (stage.ended || in.empty()) {
        // Bytes after the end of a compressed stream are not part of it.
        return DecodeFailure::none;
    }
    stage.received = true;
    if (stage.member_done) {
        // RFC 1952, 2.2: another member follows only when its two magic
        // bytes do; anything else after a member is not part of the body.
        const bool held = stage.magic_held;
        const std::uint8_t first = held ? 0x1f : in[0];
        const std::optional<std::uint8_t> second =
            held ? std::optional<std::uint8_t>(in[0])
                 : (in.size() >= 2 ? std::optional<std::uint8_t>(in[1]) : std::nullopt);
        if (first != 0x1f || (second && *second != 0x8b)) {
            stage.member_done = false;
            stage.magic_held = false;
            stage.ended = true;
            return DecodeFailure::none;
        }
        if (!second) {
            stage.magic_held = true;
            return DecodeFailure::none;
        }
        stage.member_done = false;
        stage.magic_held = false;
        if (inflateReset(&stage.zlib) != Z_OK) {
            return stage.bad();
        }
        if (held) {
            static constexpr std::array<std::uint8_t, 1> magic = {0x1f};
            const DecodeFailure failure = push(level, magic, out, room);
            if (failure != DecodeFailure::none) {
                return failure;
            }
        }
    }

    if (stage.coding == ContentCoding::br) {
        if (stage.brotli == nullptr) {
            stage.brotli = BrotliDecoderCreateInstance(brotli_take, brotli_give, &stage.memory);
            if (stage.brotli == nullptr) {
                return DecodeFailure::bomb_bound;
            }
            stage.started = true;
        }
        std::size_t available_in = in.size();
        const std::uint8_t *next_in = in.data();
        for (;;) {
            std::size_t available_out = stage.block.size();
            std::uint8_t *next_out = stage.block.data();
            const BrotliDecoderResult result = BrotliDecoderDecompressStream(
                stage.brotli, &available_in, &next_in, &available_out, &next_out, nullptr);
            const std::size_t produced = stage.block.size() - available_out;
            if (produced > 0) {
                const DecodeFailure next =
                    push(level + 1, std::span(stage.block.data(), produced), out, room);
                if (next != DecodeFailure::none) {
                    return next;
                }
            }
            if (result == BROTLI_DECODER_RESULT_ERROR) {
                return stage.bad();
            }
            if (result == BROTLI_DECODER_RESULT_SUCCESS) {
                stage.ended = true;
                return DecodeFailure::none;
            }
            if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
                return DecodeFailure::none;
            }
        }
    }

    if (stage.coding == ContentCoding::deflate && !stage.started) {
        // RFC 1950, 2.2: CMF then FLG, method 8 and CMF*256+FLG a multiple
        // of 31. Anything else is taken as raw deflate data.
        while (stage.first_count < 2 && !in.empty()) {
            stage.first[stage.first_count++] = in.front();
            in = in.subspan(1);
        }
        if (stage.first_count < 2) {
            return DecodeFailure::none;
        }
        const bool zlib_form = zlib_header(stage.first[0], stage.first[1]);
        if (!stage.start_zlib(zlib_form ? 15 : -15)) {
            return stage.bad();
        }
        // The two bytes held back go in first.
        std::array<std::uint8_t, 2> held = stage.first;
        stage.first_count = 0;
        const DecodeFailure first = push(level, held, out, room);
        if (first != DecodeFailure::none || stage.ended) {
            return first;
        }
    } else if (!stage.started) {
        // 16 + 15: the gzip wrapper and a 32 KiB window.
        if (!stage.start_zlib(16 + 15)) {
            return stage.bad();
        }
    }

    stage.zlib.next_in = const_cast<Bytef *>(in.data());
    stage.zlib.avail_in = static_cast<uInt>(in.size());
    while (stage.zlib.avail_in > 0 || stage.zlib.avail_out == 0) {
        stage.zlib.next_out = stage.block.data();
        stage.zlib.avail_out = static_cast<uInt>(stage.block.size());
        const int result = inflate(&stage.zlib, Z_NO_FLUSH);
        const std::size_t produced = stage.block.size() - stage.zlib.avail_out;
        if (produced > 0) {
            const DecodeFailure next =
                push(level + 1, std::span(stage.block.data(), produced), out, room);
            if (next != DecodeFailure::none) {
                return next;
            }
        }
        if (result == Z_STREAM_END) {
            // RFC 1952, 2.2: a gzip file is a series of members; another
            // one follows when its magic bytes do.
            if (stage.coding == ContentCoding::gzip && stage.zlib.avail_in >= 2 &&
                stage.zlib.next_in[0] == 0x1f && stage.zlib.next_in[1] == 0x8b) {
                if (inflateReset(&stage.zlib) != Z_OK) {
                    return stage.bad();
                }
                continue;
            }
            if (stage.coding == ContentCoding::gzip && stage.zlib.avail_in == 0) {
                stage.member_done = true;
                return DecodeFailure::none;
            }
            if (stage.coding == ContentCoding::gzip && stage.zlib.avail_in == 1 &&
                stage.zlib.next_in[0] == 0x1f) {
                stage.member_done = true;
                stage.magic_held = true;
                return DecodeFailure::none;
            }
            stage.ended = true;
            return DecodeFailure::none;
        }
        if (result == Z_BUF_ERROR && stage.zlib.avail_in == 0) {
            return DecodeFailure::none;
        }
        if (result != Z_OK) {
            return stage.bad();
        }
        if (stage.zlib.avail_in == 0 && stage.zlib.avail_out != 0) {
            return DecodeFailure::none;
        }
    }
    return DecodeFailure::none;
}

DecodeFailure CodingChain::finish()
{
    if (failure_ != DecodeFailure::none) {
        return failure_;
    }
    for (const auto &stage : stages_) {
        if (stage->received && !stage->ended && (!stage->member_done || stage->magic_held)) {
            failure_ = stage->bad();
            return failure_;
        }
    }
    return DecodeFailure::none;
}
