#include "input/decompress.hpp"

// Each format is decoded by its own library: zlib (gzip, several members
// after one another as gzip writes them), libzstd, liblz4's frame
// interface, liblzma (xz, concatenated streams) and libbz2 (several
// streams, as pbzip2 writes them). The thread reads the compressed file in
// large pieces, decodes them and writes the bytes into a pipe; a stream that
// is corrupt, or that ends before its format says it is complete, is
// recorded and the pipe ended, so that the capture stops after the packets
// before the fault and reports it.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include <bzlib.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <lzma.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

namespace {

// The magic numbers, in file order.
constexpr std::uint8_t gzip_magic[] = {0x1f, 0x8b};
constexpr std::uint8_t zstd_magic[] = {0x28, 0xb5, 0x2f, 0xfd};
constexpr std::uint8_t lz4_magic[] = {0x04, 0x22, 0x4d, 0x18};
constexpr std::uint8_t xz_magic[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
// "BZh" and the block size, '1' to '9'.
constexpr std::uint8_t bzip2_magic[] = {'B', 'Z', 'h'};

template <std::size_t N>
bool starts_with(std::span<const std::uint8_t> head, const std::uint8_t (&magic)[N]) noexcept
{
    return head.size() >= N && std::memcmp(head.data(), magic, N) == 0;
}

// The pieces read from the file and written into the pipe.
constexpr std::size_t piece_size = 256 * 1024;
// The pipe holds this much, so that the thread runs ahead of the reader.
constexpr int pipe_size = 1024 * 1024;

// One step of a decoder: decodes from in[0..in_size) into out[0..out_size),
// saying how much it consumed and produced. `finishing`: the file has no
// more bytes. Returns false with a reason in `error` for corrupt data.
class Decoder {
public:
    virtual ~Decoder() = default;
    virtual bool step(const std::uint8_t *in, std::size_t in_size, std::size_t &consumed,
                      std::uint8_t *out, std::size_t out_size, std::size_t &produced,
                      bool finishing) = 0;
    // Whether the bytes so far end a whole stream (or frame, member).
    virtual bool at_end() const noexcept = 0;

    char error[96] = {};
};

void set_error(char (&error)[96], const char *reason) noexcept
{
    std::snprintf(error, sizeof error, "%s", reason != nullptr ? reason : "");
}

class GzipDecoder final : public Decoder {
public:
    GzipDecoder() noexcept
    {
        // 15 + 32: a window of up to 32 KiB, and a gzip (or zlib) header.
        ready_ = inflateInit2(&stream_, 15 + 32) == Z_OK;
    }
    ~GzipDecoder() override
    {
        if (ready_) {
            inflateEnd(&stream_);
        }
    }
    bool step(const std::uint8_t *in, std::size_t in_size, std::size_t &consumed, std::uint8_t *out,
              std::size_t out_size, std::size_t &produced, bool) override
    {
        consumed = 0;
        produced = 0;
        if (!ready_) {
            set_error(error, "out of memory");
            return false;
        }
        if (!in_member_ && in_size == 0) {
            return true;
        }
        if (!in_member_) {
            // Another member follows the one that ended.
            inflateReset(&stream_);
            in_member_ = true;
        }
        stream_.next_in = const_cast<Bytef *>(in);
        stream_.avail_in = static_cast<uInt>(in_size);
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(out_size);
        const int result = inflate(&stream_, Z_NO_FLUSH);
        consumed = in_size - stream_.avail_in;
        produced = out_size - stream_.avail_out;
        if (result == Z_STREAM_END) {
            in_member_ = false;
            return true;
        }
        if (result == Z_OK || result == Z_BUF_ERROR) {
            return true;
        }
        set_error(error, stream_.msg != nullptr ? stream_.msg : zError(result));
        return false;
    }
    bool at_end() const noexcept override { return !in_member_; }

private:
    z_stream stream_ = {};
    bool ready_ = false;
    bool in_member_ = false;
};

class ZstdDecoder final : public Decoder {
public:
    ZstdDecoder() noexcept : context_(ZSTD_createDCtx()) {}
    ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }
    bool step(const std::uint8_t *in, std::size_t in_size, std::size_t &consumed, std::uint8_t *out,
              std::size_t out_size, std::size_t &produced, bool) override
    {
        consumed = 0;
        produced = 0;
        if (context_ == nullptr) {
            set_error(error, "out of memory");
            return false;
        }
        if (frame_done_ && in_size == 0) {
            return true;
        }
        ZSTD_inBuffer input = {in, in_size, 0};
        ZSTD_outBuffer output = {out, out_size, 0};
        const std::size_t result = ZSTD_decompressStream(context_, &output, &input);
        consumed = input.pos;
        produced = output.pos;
        if (ZSTD_isError(result) != 0) {
            set_error(error, ZSTD_getErrorName(result));
            return false;
        }
        // 0: a frame is decoded and flushed whole.
        frame_done_ = result == 0;
        return true;
    }
    bool at_end() const noexcept override { return frame_done_; }

private:
    ZSTD_DCtx *context_;
    bool frame_done_ = false;
};

class Lz4Decoder final : public Decoder {
public:
    Lz4Decoder() noexcept
    {
        ready_ = LZ4F_isError(LZ4F_createDecompressionContext(&context_, LZ4F_VERSION)) == 0;
    }
    ~Lz4Decoder() override
    {
        if (ready_) {
            LZ4F_freeDecompressionContext(context_);
        }
    }
    bool step(const std::uint8_t *in, std::size_t in_size, std::size_t &consumed, std::uint8_t *out,
              std::size_t out_size, std::size_t &produced, bool) override
    {
        consumed = 0;
        produced = 0;
        if (!ready_) {
            set_error(error, "out of memory");
            return false;
        }
        if (frame_done_ && in_size == 0) {
            return true;
        }
        std::size_t out_room = out_size;
        std::size_t in_room = in_size;
        const std::size_t result = LZ4F_decompress(context_, out, &out_room, in, &in_room, nullptr);
        consumed = in_room;
        produced = out_room;
        if (LZ4F_isError(result) != 0) {
            set_error(error, LZ4F_getErrorName(result));
            return false;
        }
        // 0: a frame is decoded whole; the next bytes start another.
        frame_done_ = result == 0;
        return true;
    }
    bool at_end() const noexcept override { return frame_done_; }

private:
    LZ4F_dctx *context_ = nullptr;
    bool ready_ = false;
    bool frame_done_ = false;
};

class XzDecoder final : public Decoder {
public:
    XzDecoder() noexcept
    {
        ready_ = lzma_stream_decoder(&stream_, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK;
    }
    ~XzDecoder() override { lzma_end(&stream_); }
    bool step(const std::uint8_t *in, std::size_t in_size, std::size_t &consumed, std::uint8_t *out,
              std::size_t out_size, std::size_t &produced, bool finishing) override
    {
        consumed = 0;
        produced = 0;
        if (!ready_) {
            set_error(error, "out of memory");
            return false;
        }
        if (ended_) {
            return true;
        }
        stream_.next_in = in;
        stream_.avail_in = in_size;
        stream_.next_out = out;
        stream_.avail_out = out_size;
        // Concatenated streams end only when the decoder is told so.
        const lzma_ret result = lzma_code(&stream_, finishing ? LZMA_FINISH : LZMA_RUN);
        consumed = in_size - stream_.avail_in;
        produced = out_size - stream_.avail_out;
        if (result == LZMA_STREAM_END) {
            ended_ = true;
            return true;
        }
        if (result == LZMA_OK || result == LZMA_BUF_ERROR) {
            return true;
        }
        set_error(error, reason_of(result));
        return false;
    }
    bool at_end() const noexcept override { return ended_; }

private:
    static const char *reason_of(lzma_ret result) noexcept
    {
        switch (result) {
        case LZMA_MEM_ERROR:
            return "out of memory";
        case LZMA_FORMAT_ERROR:
            return "not xz data";
        case LZMA_OPTIONS_ERROR:
            return "unsupported options";
        case LZMA_DATA_ERROR:
            return "data error";
        default:
            return "decoder error";
        }
    }

    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool ready_ = false;
    bool ended_ = false;
};

class Bzip2Decoder final : public Decoder {
public:
    Bzip2Decoder() noexcept = default;
    ~Bzip2Decoder() override
    {
        if (in_stream_) {
            BZ2_bzDecompressEnd(&stream_);
        }
    }
    bool step(const std::uint8_t *in, std::size_t in_size, std::size_t &consumed, std::uint8_t *out,
              std::size_t out_size, std::size_t &produced, bool) override
    {
        consumed = 0;
        produced = 0;
        if (!in_stream_) {
            if (in_size == 0) {
                return true;
            }
            // The first stream, or another after the one that ended.
            stream_ = bz_stream{};
            if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) {
                set_error(error, "out of memory");
                return false;
            }
            in_stream_ = true;
        }
        // libbz2 takes at most 4 GiB a call; the pieces are far smaller.
        stream_.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
        stream_.avail_in = static_cast<unsigned int>(in_size);
        stream_.next_out = reinterpret_cast<char *>(out);
        stream_.avail_out = static_cast<unsigned int>(out_size);
        const int result = BZ2_bzDecompress(&stream_);
        consumed = in_size - stream_.avail_in;
        produced = out_size - stream_.avail_out;
        if (result == BZ_STREAM_END) {
            BZ2_bzDecompressEnd(&stream_);
            in_stream_ = false;
            return true;
        }
        if (result == BZ_OK) {
            return true;
        }
        set_error(error, result == BZ_MEM_ERROR ? "out of memory" : "data error");
        return false;
    }
    bool at_end() const noexcept override { return !in_stream_; }

private:
    bz_stream stream_ = {};
    bool in_stream_ = false;
};

std::unique_ptr<Decoder> decoder_for(Compression kind)
{
    switch (kind) {
    case Compression::gzip:
        return std::make_unique<GzipDecoder>();
    case Compression::zstd:
        return std::make_unique<ZstdDecoder>();
    case Compression::lz4:
        return std::make_unique<Lz4Decoder>();
    case Compression::xz:
        return std::make_unique<XzDecoder>();
    case Compression::bzip2:
        return std::make_unique<Bzip2Decoder>();
    case Compression::none:
        break;
    }
    return nullptr;
}

// How a decompression ended, in memory shared with the processes forked
// while it runs: a worker of a many-file run reads the pipe of the thread
// that its parent started.
enum Outcome : int { running, whole, failed };
struct Record {
    std::atomic<int> outcome{running};
    char text[160] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);

Record *current_record = nullptr;

// The thread's end of the pipe, which a forked process must not hold: it
// would never see the pipe end. The lock keeps a fork from copying it while
// the thread closes it.
pthread_mutex_t write_end_lock = PTHREAD_MUTEX_INITIALIZER;
int write_end = -1;

void lock_write_end() noexcept
{
    pthread_mutex_lock(&write_end_lock);
}
void unlock_write_end() noexcept
{
    pthread_mutex_unlock(&write_end_lock);
}
void drop_write_end_in_child() noexcept
{
    if (write_end >= 0) {
        close(write_end);
        write_end = -1;
    }
    pthread_mutex_unlock(&write_end_lock);
}

struct Job {
    int source = -1;
    int sink = -1;
    Compression kind = Compression::none;
    std::unique_ptr<Decoder> decoder;
    Record *record = nullptr;
    std::uint8_t already_read[compression_magic_length] = {};
    std::size_t already_read_size = 0;
};

// Writes all of the bytes; false when the reader has gone.
bool write_all(int fd, const std::uint8_t *bytes, std::size_t size) noexcept
{
    while (size > 0) {
        const ssize_t count = write(fd, bytes, size);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

// Records the failure, said in the pieces joined.
void fail(Record &record, std::initializer_list<const char *> pieces) noexcept
{
    std::size_t used = 0;
    for (const char *piece : pieces) {
        const std::size_t length = std::min(std::strlen(piece), sizeof record.text - 1 - used);
        std::memcpy(record.text + used, piece, length);
        used += length;
    }
    record.text[used] = '\0';
    record.outcome.store(failed, std::memory_order_release);
}

void decompress(Job &job) noexcept
{
    const auto input = std::make_unique<std::uint8_t[]>(piece_size);
    const auto output = std::make_unique<std::uint8_t[]>(piece_size);
    const char *name = compression_name(job.kind);
    std::memcpy(input.get(), job.already_read, job.already_read_size);
    std::size_t available = job.already_read_size;
    std::size_t at = 0;
    bool finishing = false;
    for (;;) {
        if (available == 0 && !finishing) {
            const ssize_t count = read(job.source, input.get(), piece_size);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail(*job.record, {std::strerror(errno)});
                return;
            }
            finishing = count == 0;
            available = static_cast<std::size_t>(count);
            at = 0;
        }
        std::size_t consumed = 0;
        std::size_t produced = 0;
        if (!job.decoder->step(input.get() + at, available, consumed, output.get(), piece_size,
                               produced, finishing)) {
            fail(*job.record, {"corrupt ", name, " data (", job.decoder->error, ")"});
            return;
        }
        at += consumed;
        available -= consumed;
        if (produced > 0 && !write_all(job.sink, output.get(), produced)) {
            // Nobody reads the capture any more.
            job.record->outcome.store(whole, std::memory_order_release);
            return;
        }
        if (consumed > 0 || produced > 0) {
            continue;
        }
        // Every decoder keeps what it cannot use yet: one that takes nothing
        // and gives nothing has come to the end of what it decodes.
        if (available > 0) {
            fail(*job.record, {"corrupt ", name, " data (bytes after the end of the stream)"});
            return;
        }
        if (finishing) {
            if (!job.decoder->at_end()) {
                fail(*job.record, {name, " data cut short"});
                return;
            }
            job.record->outcome.store(whole, std::memory_order_release);
            return;
        }
    }
}

void *run_job(void *argument)
{
    std::unique_ptr<Job> job(static_cast<Job *>(argument));
    decompress(*job);
    close(job->source);
    lock_write_end();
    close(job->sink);
    if (write_end == job->sink) {
        write_end = -1;
    }
    unlock_write_end();
    return nullptr;
}

} // namespace

Compression compression_of(std::span<const std::uint8_t> head) noexcept
{
    if (starts_with(head, gzip_magic)) {
        return Compression::gzip;
    }
    if (starts_with(head, zstd_magic)) {
        return Compression::zstd;
    }
    if (starts_with(head, lz4_magic)) {
        return Compression::lz4;
    }
    if (starts_with(head, xz_magic)) {
        return Compression::xz;
    }
    if (starts_with(head, bzip2_magic) && head.size() > 3 && head[3] >= '1' && head[3] <= '9') {
        return Compression::bzip2;
    }
    return Compression::none;
}

const char *compression_name(Compression kind) noexcept
{
    switch (kind) {
    case Compression::gzip:
        return "gzip";
    case Compression::zstd:
        return "zstd";
    case Compression::lz4:
        return "lz4";
    case Compression::xz:
        return "xz";
    case Compression::bzip2:
        return "bzip2";
    case Compression::none:
        break;
    }
    return "uncompressed";
}

int start_decompression(int source, Compression kind,
                        std::span<const std::uint8_t> already_read) noexcept
{
    static pthread_once_t handlers_installed = PTHREAD_ONCE_INIT;
    pthread_once(&handlers_installed,
                 [] { pthread_atfork(lock_write_end, unlock_write_end, drop_write_end_in_child); });
    void *shared =
        mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        return -1;
    }
    // Each input has its record; one that ended stays mapped, as a process
    // forked before may still read it.
    Record *record = new (shared) Record;
    auto job = std::make_unique<Job>();
    job->kind = kind;
    job->decoder = decoder_for(kind);
    job->record = record;
    job->already_read_size = std::min(already_read.size(), sizeof job->already_read);
    if (job->already_read_size > 0) {
        std::memcpy(job->already_read, already_read.data(), job->already_read_size);
    }
    int fds[2];
    if (job->decoder == nullptr || pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    fcntl(fds[1], F_SETPIPE_SZ, pipe_size);
    job->source = source;
    job->sink = fds[1];
    // The thread takes no termination signal: they are the run's to act on.
    sigset_t blocked;
    sigfillset(&blocked);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    lock_write_end();
    write_end = fds[1];
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, run_job, job.get());
    if (error != 0) {
        write_end = -1;
    }
    unlock_write_end();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) {
        close(fds[0]);
        close(fds[1]);
        errno = error;
        return -1;
    }
    static_cast<void>(job.release());
    pthread_detach(thread);
    current_record = record;
    return fds[0];
}

const char *decompression_failure() noexcept
{
    if (current_record == nullptr ||
        current_record->outcome.load(std::memory_order_acquire) != failed) {
        return nullptr;
    }
    return current_record->text;
}
