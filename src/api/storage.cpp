// The storage upload: each photo posted as a multipart form to the target the service gave for it,
// several at a time from one thread. One reader thread, kept with the spare buffers for as long as photos
// wait, reads the photos whole, in order, while the sends in flight go on, each only while it still has
// the size that was recorded; its bytes go from that one copy straight into libcurl's upload buffer. Each
// outcome is decided by the storage's reply head.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "api/api.h"
#include "api/transport.h"
#include "api/wire.h"
#include "common/failure_log.h"
#include "common/guarded.h"
#include "common/photo_mime.h"
#include "common/utf8.h"

namespace zu {
namespace {

constexpr const char* kRefused = "Storage refused the photo.";
// libcurl's upload buffer, per transfer: large enough that the form reader is called seldom, small enough
// to stay in the CPU's cache between the copy into it and the write from it, and to be kept by the
// allocator at little cost once the transfer has freed it (2 MB buffers left about 8 MB in the worker's
// arena after every burst of uploads).
constexpr long kUploadBuffer = 256 * 1024;
// Buffers grow in whole steps of this, so that photos of nearly the same size share one buffer size.
constexpr std::size_t kBufferStep = 1024 * 1024;
// The reader's name in the process's thread list, as a profile or a debugger shows it (at most 15 bytes).
constexpr const char* kReaderThreadName = "photo reader";

// A photo's bytes in pages of their own, handed back to the system the moment they are dropped. Through
// malloc, buffers of photo size end up kept by the allocator's per-thread arenas once it has raised its
// mapping threshold, and a long run of uploads would hold tens of MB it no longer uses. Fresh pages cost a
// fault and a zeroing each on first touch, which is why StorageBuffers keeps these between runs.
class PhotoBytes {
  public:
    PhotoBytes() = default;
    PhotoBytes(PhotoBytes&& other) noexcept { swap(other); }
    PhotoBytes& operator=(PhotoBytes&& other) noexcept {
        PhotoBytes gone(std::move(other));
        swap(gone);
        return *this;
    }
    PhotoBytes(const PhotoBytes&) = delete;
    PhotoBytes& operator=(const PhotoBytes&) = delete;
    ~PhotoBytes() {
        if (data_ != nullptr) ::munmap(data_, capacity_);
    }

    // Empty, with room for at least `capacity` bytes; false when no memory is to be had.
    bool empty_with_room(std::size_t capacity) {
        size_ = 0;
        if (capacity <= capacity_) return true;
        const std::size_t rounded = (capacity + kBufferStep - 1) / kBufferStep * kBufferStep;
        void* pages = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (pages == MAP_FAILED) return false;
        PhotoBytes bigger;
        bigger.data_ = static_cast<char*>(pages);
        bigger.capacity_ = rounded;
        swap(bigger);
        return true;
    }

    char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    void resize(std::size_t size) { size_ = size; }  // within capacity

  private:
    void swap(PhotoBytes& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A path as a log line may show it: bytes that are not UTF-8 (a name from an older camera) become "?".
std::string printable(std::string_view path) { return utf8_text(path, "?"); }

// Reads the photo into `bytes` (whatever they held is dropped), but only while it is exactly the `size` bytes
// that were recorded and announced: storage would otherwise get other bytes than the service expects, and a
// file that grew without bound would be read whole into memory. A failed open or read is told by the
// system's error, so that a file the user may not read is not taken for one that is gone.
FileFault read_photo(const std::string& path, std::int64_t size, PhotoBytes& bytes) {
    bytes.resize(0);
    const auto system_fault = [&path](int error) {
        const std::error_code code(error, std::system_category());
        log_failure("photo file", printable(path) + ": " + code.message());
        return file_fault_of_error(code);
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return system_fault(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return system_fault(errno);
    if (!S_ISREG(st.st_mode)) {
        log_failure("photo file", printable(path) + ": not a regular file");
        return FileFault::Gone;
    }
    const auto changed = [&path] {
        log_failure("photo file", printable(path) + ": its size changed after it was recorded");
        return FileFault::Changed;
    };
    if (size < 0 || size > kMaxPhotoBytes || st.st_size != size) return changed();
    const auto want = static_cast<std::size_t>(size);
    if (!bytes.empty_with_room(want)) {
        log_failure("photo file", printable(path) + ": no memory to read it");
        return FileFault::Gone;
    }
    while (bytes.size() < want) {
        const ssize_t n = ::read(fd, bytes.data() + bytes.size(), want - bytes.size());
        if (n == 0) return changed();  // it shrank while it was read
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_fault(errno);
        }
        bytes.resize(bytes.size() + static_cast<std::size_t>(n));
    }
    char more = 0;
    ssize_t n = 0;
    do {
        n = ::read(fd, &more, 1);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return changed();  // it grew while it was read
    return FileFault::None;
}

}  // namespace

struct StorageBuffersAccess {
    static StorageBuffers::Impl& impl(StorageBuffers& buffers) { return *buffers.impl_; }
};

namespace {
class PhotoReader;
}  // namespace

struct StorageBuffers::Impl {
    Guarded<std::vector<PhotoBytes>> spare;
    Guarded<std::shared_ptr<PhotoReader>> reader;  // started by the first run, ended by release()

    // The reader every run shares until release(); a run keeps its own hold, so a release() while it
    // sends ends the thread only once that run is over.
    std::shared_ptr<PhotoReader> reader_for_run();

    PhotoBytes take() {
        auto held = spare.lock();
        if (held->empty()) return {};
        PhotoBytes bytes = std::move(held->back());
        held->pop_back();
        return bytes;
    }
    void give_back(PhotoBytes bytes) {
        if (bytes.capacity() > 0) spare.lock()->push_back(std::move(bytes));
    }
};

StorageBuffers::StorageBuffers() : impl_(std::make_unique<Impl>()) {}
StorageBuffers::~StorageBuffers() = default;

void StorageBuffers::release() {
    std::vector<PhotoBytes> gone;
    gone.swap(*impl_->spare.lock());
    const std::shared_ptr<PhotoReader> reader = std::move(*impl_->reader.lock());
    // The pages go back to the system, and the reader's thread ends, here with the locks let go.
}

std::size_t StorageBuffers::held_bytes() const {
    std::size_t total = 0;
    for (const PhotoBytes& bytes : *impl_->spare.lock()) total += bytes.capacity();
    return total;
}

// As browsers do, '"', CR and LF are percent-encoded; so is every other control character, which a quoted
// string may not hold either. Everything else (backslashes, non-ASCII UTF-8) goes as it is.
std::string form_header_param(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '"' || (b < 0x20 && b != '\t') || b == 0x7f) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string form_field_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The photo's bytes as the form's last part reads them: libcurl asks for its upload buffer's worth at a
// time, and gets it straight from the one copy that was read.
struct FileBody {
    PhotoBytes bytes;
    std::size_t pos = 0;

    static std::size_t read(char* out, std::size_t size, std::size_t n, void* self) {
        auto& b = *static_cast<FileBody*>(self);
        const std::size_t take = std::min(size * n, b.bytes.size() - b.pos);
        std::memcpy(out, b.bytes.data() + b.pos, take);
        b.pos += take;
        return take;
    }
    static int seek(void* self, curl_off_t offset, int origin) {
        auto& b = *static_cast<FileBody*>(self);
        if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > b.bytes.size()) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        b.pos = static_cast<std::size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

curl_mime* build_form(CURL* h, const nlohmann::json& fields, const std::string& name, const std::string& type,
                      FileBody& file) {
    CurlMime mime(curl_mime_init(h));
    if (!mime) return nullptr;
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) {  // nlohmann's object: ascending byte order of keys
            curl_mimepart* part = curl_mime_addpart(mime.get());
            const std::string text = form_field_text(value);
            if (!part || curl_mime_name(part, form_header_param(key).c_str()) != CURLE_OK ||
                curl_mime_data(part, text.data(), text.size()) != CURLE_OK) {
                return nullptr;
            }
        }
    }
    file.pos = 0;
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (!part || curl_mime_name(part, "file") != CURLE_OK ||
        curl_mime_filename(part, form_header_param(name).c_str()) != CURLE_OK ||
        curl_mime_type(part, type.c_str()) != CURLE_OK ||
        curl_mime_data_cb(part, static_cast<curl_off_t>(file.bytes.size()), &FileBody::read, &FileBody::seek,
                          nullptr, &file) != CURLE_OK) {
        return nullptr;
    }
    return mime.release();
}

ApiResult<void> outcome_of(const Reply& reply) {
    if (!reply.head) {
        log_failure("storage upload", "no reply: " + reply.failure, "no reply: " + reply.failure_key);
        return tl::unexpected(offline_error(reply.failure));
    }
    if (reply.status >= 200 && reply.status <= 299) return {};
    log_failure("storage upload", "refused with HTTP " + std::to_string(reply.status));
    return tl::unexpected(ApiError::http(kRefused, reply.status));
}

ApiResult<void> not_wanted() { return tl::unexpected(ApiError::offline(std::string(kNotWanted))); }

// One job on its way: first its file is read whole, then its form is sent.
struct Slot {
    std::size_t index = 0;
    const StorageJob* job = nullptr;
    std::atomic<bool> read_done{false};
    FileFault read_fault = FileFault::None;  // written by the reader before read_done
    FileBody file;  // the reader fills file.bytes; the sender reads them once read_done is set
    std::unique_ptr<Transfer> transfer;
};

// Reads photos whole, in the order they are handed to it, on a thread of its own, so that the sends in
// flight go on meanwhile; each finished read wakes the run it belongs to. One reader serves every run of
// the StorageBuffers that hold it, so a worker with photos waiting starts one thread, not one a batch.
// Without a thread to spare, each photo is read on the calling thread when it is handed over, and the
// sends wait meanwhile.
class PhotoReader {
  public:
    PhotoReader() {
        try {
            thread_ = std::thread([this] { work(); });
            pthread_setname_np(thread_.native_handle(), kReaderThreadName);
        } catch (const std::system_error& e) {
            log_failure("storage upload",
                        std::string("no thread to read photos on, reading between sends: ") + e.what());
        }
    }
    ~PhotoReader() {
        queue_.lock()->stop = true;
        queue_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    PhotoReader(const PhotoReader&) = delete;
    PhotoReader& operator=(const PhotoReader&) = delete;

    // The slot must stay where it is until its read_done is set, or until forget(run).
    void read(Slot& slot, MultiRun& run) {
        if (!thread_.joinable()) {
            read_now(slot);
            return;
        }
        queue_.lock()->todo.push_back(Job{&slot, &run});
        queue_.notify_all();
    }

    // Before a run's slots go: none of them is read or its run woken any more.
    void forget(const MultiRun& run) {
        auto queue = queue_.lock();
        std::erase_if(queue->todo, [&run](const Job& job) { return job.run == &run; });
        queue.wait([&queue, &run] { return queue->reading != &run; });
    }

  private:
    struct Job {
        Slot* slot = nullptr;
        MultiRun* run = nullptr;
    };
    struct Queue {
        std::deque<Job> todo;
        const MultiRun* reading = nullptr;  // the run whose photo is being read
        bool stop = false;
    };

    static void read_now(Slot& slot) {
        slot.read_fault = read_photo(slot.job->path, slot.job->size, slot.file.bytes);
        slot.read_done.store(true, std::memory_order_release);
    }

    void work() {
        for (;;) {
            Job job;
            {
                auto queue = queue_.lock();
                queue.wait([&queue] { return queue->stop || !queue->todo.empty(); });
                if (queue->stop) return;
                job = queue->todo.front();
                queue->todo.pop_front();
                queue->reading = job.run;
            }
            read_now(*job.slot);
            job.run->wake();
            queue_.lock()->reading = nullptr;
            queue_.notify_all();
        }
    }

    Guarded<Queue> queue_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<PhotoReader> StorageBuffers::Impl::reader_for_run() {
    auto held = reader.lock();
    if (!*held) *held = std::make_shared<PhotoReader>();
    return *held;
}

namespace {

using OnDone = std::function<void(std::size_t index, ApiResult<void> outcome)>;
using Wanted = std::function<bool(std::size_t index)>;

// One call of upload_all_to_storage: the jobs in flight in the order they were started, each first read,
// then sent in job order, then finished as its reply head (or its failure) comes.
class StorageRun {
  public:
    StorageRun(ApiClient::Impl& impl, const std::vector<StorageJob>& jobs, std::size_t max_in_flight,
               const OnDone& on_done, const Wanted& wanted, StorageBuffers::Impl& buffers)
        : impl_(impl),
          jobs_(jobs),
          max_in_flight_(std::max<std::size_t>(max_in_flight, 1)),
          on_done_(on_done),
          wanted_(wanted),
          buffers_(buffers),
          run_(impl),
          reader_(buffers.reader_for_run()) {}
    // Normally every read is over when run() returns; the reader must let go of this run's slots anyway.
    ~StorageRun() { reader_->forget(run_); }
    StorageRun(const StorageRun&) = delete;
    StorageRun& operator=(const StorageRun&) = delete;

    void run() {
        while (next_ < jobs_.size() || !slots_.empty()) {
            take_jobs();
            if (start_sends()) continue;  // a job ended before its send: its place is taken first
            for (Transfer* t : run_.step(std::chrono::milliseconds(500))) replied(*t);
            // A send the caller no longer wants ends where it stands; storage keeps nothing of a cut form.
            for (auto it = slots_.begin(); it != slots_.end();) {
                auto here = it++;
                if (here->transfer && !still_wanted(here->index)) finish(here, not_wanted());
            }
        }
    }

  private:
    using SlotIt = std::list<Slot>::iterator;

    bool still_wanted(std::size_t index) const { return !wanted_ || wanted_(index); }

    // Fills the free places with the next jobs and hands their files to the reader, each into a spare
    // buffer when there is one. A job no longer wanted is not even read.
    void take_jobs() {
        while (slots_.size() < max_in_flight_ && next_ < jobs_.size()) {
            const std::size_t index = next_++;
            if (!still_wanted(index)) {
                on_done_(index, not_wanted());
                continue;
            }
            Slot& s = slots_.emplace_back();
            s.index = index;
            s.job = &jobs_[index];
            s.file.bytes = buffers_.take();
            reader_->read(s, run_);
        }
    }

    // Starts the sends of the files read so far, in job order: a later file read first waits for the
    // earlier ones. True when a job ended here (its file could not be read, or it is no longer wanted, or
    // its send could not start).
    bool start_sends() {
        bool ended = false;
        for (auto it = slots_.begin(); it != slots_.end();) {
            Slot& s = *it;
            if (s.transfer) {
                ++it;
                continue;
            }
            if (!s.read_done.load(std::memory_order_acquire)) break;
            auto here = it++;
            if (s.read_fault != FileFault::None) {
                finish(here, tl::unexpected(ApiError::file_problem(s.read_fault)));
                ended = true;
            } else if (!still_wanted(s.index)) {
                finish(here, not_wanted());
                ended = true;
            } else if (!start_send(s)) {
                const Reply reply = std::move(s.transfer->reply());
                finish(here, outcome_of(reply));
                ended = true;
            }
        }
        return ended;
    }

    // False when the send ended at once (the slot's transfer tells why).
    bool start_send(Slot& s) {
        const std::string type = photo_mime(s.job->path).value_or("image/jpeg");
        Transfer::Request request;
        request.post = true;
        request.url = s.job->target.url;
        request.keep_body = false;
        request.head_decides = true;
        request.upload_buffer = kUploadBuffer;
        request.form = [&s, type](CURL* h) {
            return build_form(h, s.job->target.fields, s.job->name, type, s.file);
        };
        s.transfer = std::make_unique<Transfer>(impl_, std::move(request));
        return s.transfer->begin() && run_.add(*s.transfer);
    }

    void replied(Transfer& t) {
        for (auto it = slots_.begin(); it != slots_.end(); ++it) {
            if (it->transfer.get() == &t) {
                const Reply reply = std::move(t.reply());
                finish(it, outcome_of(reply));
                return;
            }
        }
    }

    // Only for a slot whose read is done: the reader no longer touches it.
    void finish(SlotIt it, ApiResult<void> outcome) {
        const std::size_t index = it->index;
        it->transfer.reset();
        buffers_.give_back(std::move(it->file.bytes));
        slots_.erase(it);
        on_done_(index, std::move(outcome));
    }

    ApiClient::Impl& impl_;
    const std::vector<StorageJob>& jobs_;
    const std::size_t max_in_flight_;
    const OnDone& on_done_;
    const Wanted& wanted_;
    StorageBuffers::Impl& buffers_;
    std::size_t next_ = 0;
    // Destroyed in reverse: the transfers leave the multi handle before it goes back to the pool.
    MultiRun run_;
    std::list<Slot> slots_;
    std::shared_ptr<PhotoReader> reader_;
};

}  // namespace

void upload_all_to_storage(const ApiClient& api, const std::vector<StorageJob>& jobs,
                           std::size_t max_in_flight,
                           const std::function<void(std::size_t index, ApiResult<void> outcome)>& on_done,
                           const std::function<bool(std::size_t index)>& wanted, StorageBuffers* buffers) {
    if (jobs.empty()) return;
    std::optional<StorageBuffers> for_this_run;
    if (buffers == nullptr) buffers = &for_this_run.emplace();
    StorageRun(ApiClientAccess::impl(api), jobs, max_in_flight, on_done, wanted,
               StorageBuffersAccess::impl(*buffers))
        .run();
}

ApiResult<void> upload_to_storage(const ApiClient& api, const std::string& path, std::int64_t size,
                                  const UploadTarget& target, const std::string& name) {
    ApiResult<void> result = tl::unexpected(ApiError::offline("not run"));
    upload_all_to_storage(api, {StorageJob{path, size, target, name}}, 1,
                          [&result](std::size_t, ApiResult<void> outcome) { result = std::move(outcome); });
    return result;
}

}  // namespace zu
