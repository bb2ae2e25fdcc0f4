// The storage upload: each photo posted as a multipart form to the target the service gave for it,
// several at a time from one thread, each file read whole on a helper thread first (and only while it still
// has the size that was recorded), each outcome decided by the storage's reply head.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

#include "api/api.h"
#include "api/transport.h"
#include "api/wire.h"
#include "common/failure_log.h"
#include "common/photo_mime.h"
#include "common/utf8.h"

namespace zu {
namespace {

constexpr const char* kRefused = "Storage refused the photo.";
// The photo goes out in large pieces: fewer calls into the form reader and fewer, larger writes.
constexpr long kUploadBuffer = 2 * 1024 * 1024;

// A photo's bytes in pages of their own, handed back to the system the moment they are dropped. Through
// malloc, buffers of photo size end up kept by the allocator's per-thread arenas once it has raised its
// mapping threshold, and a long run of uploads would hold tens of MB it no longer uses. Fresh pages cost a
// fault each on first touch, so one upload run passes its buffers from photo to photo.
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

    // Room for at least `capacity` bytes, keeping the ones in use; false when no memory is to be had.
    bool reserve(std::size_t capacity) {
        if (capacity <= capacity_) return true;
        void* pages = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (pages == MAP_FAILED) return false;
        PhotoBytes bigger;
        bigger.data_ = static_cast<char*>(pages);
        bigger.capacity_ = capacity;
        bigger.size_ = size_;
        if (size_ > 0) std::memcpy(bigger.data_, data_, size_);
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
    if (!bytes.reserve(want)) {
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

// The photo's bytes as the form's last part reads them.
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
        log_failure("storage upload", "no reply: " + reply.failure);
        return tl::unexpected(offline_error(reply.failure));
    }
    if (reply.status >= 200 && reply.status <= 299) return {};
    log_failure("storage upload", "refused with HTTP " + std::to_string(reply.status));
    return tl::unexpected(ApiError::http(kRefused, reply.status));
}

// One job on its way: first its file is read on a helper thread, then its form is sent.
struct Slot {
    std::size_t index = 0;
    const StorageJob* job = nullptr;
    std::thread reader;
    std::atomic<bool> read_done{false};
    FileFault read_fault = FileFault::None;  // written by the reader before read_done
    FileBody file;  // the reader fills file.bytes; the sender reads them once read_done is set
    std::unique_ptr<Transfer> transfer;

    ~Slot() {
        if (reader.joinable()) reader.join();
    }
};

}  // namespace

void upload_all_to_storage(const ApiClient& api, const std::vector<StorageJob>& jobs,
                           std::size_t max_in_flight,
                           const std::function<void(std::size_t index, ApiResult<void> outcome)>& on_done,
                           const std::function<bool(std::size_t index)>& wanted) {
    ApiClient::Impl& impl = ApiClientAccess::impl(api);
    if (max_in_flight == 0) max_in_flight = 1;
    MultiRun run(impl);
    std::list<Slot> slots;          // the jobs in flight, in the order they were started
    std::vector<PhotoBytes> spare;  // buffers of finished jobs; at most max_in_flight buffers exist
    std::size_t next = 0;

    auto finish = [&](std::list<Slot>::iterator it, ApiResult<void> outcome) {
        const std::size_t index = it->index;
        it->transfer.reset();
        if (it->reader.joinable()) it->reader.join();
        if (it->file.bytes.capacity() > 0) spare.push_back(std::move(it->file.bytes));
        slots.erase(it);
        on_done(index, std::move(outcome));
    };
    auto still_wanted = [&wanted](const Slot& s) { return !wanted || wanted(s.index); };
    const auto not_wanted = [] { return tl::unexpected(ApiError::offline(std::string(kNotWanted))); };

    while (next < jobs.size() || !slots.empty()) {
        while (slots.size() < max_in_flight && next < jobs.size()) {
            Slot& s = slots.emplace_back();
            s.index = next;
            s.job = &jobs[next++];
            if (!spare.empty()) {
                s.file.bytes = std::move(spare.back());
                spare.pop_back();
            }
            auto read = [&s, &run] {
                s.read_fault = read_photo(s.job->path, s.job->size, s.file.bytes);
                s.read_done.store(true, std::memory_order_release);
                run.wake();
            };
            try {
                s.reader = std::thread(read);
            } catch (const std::system_error&) {
                read();  // no thread to spare: read here, the other uploads wait meanwhile
            }
        }

        bool ended = false;
        for (auto it = slots.begin(); it != slots.end();) {
            Slot& s = *it;
            if (s.transfer) {
                ++it;
                continue;
            }
            // Sends start in the order of the jobs: a later file read first waits for the earlier ones.
            if (!s.read_done.load(std::memory_order_acquire)) break;
            s.reader.join();
            if (s.read_fault != FileFault::None) {
                auto gone = it++;
                finish(gone, tl::unexpected(ApiError::file_problem(s.read_fault)));
                ended = true;
                continue;
            }
            if (!still_wanted(s)) {
                auto dropped = it++;
                finish(dropped, not_wanted());
                ended = true;
                continue;
            }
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
            s.transfer = std::make_unique<Transfer>(impl, std::move(request));
            if (!s.transfer->begin() || !run.add(*s.transfer)) {
                const Reply reply = std::move(s.transfer->reply());
                auto failed = it++;
                finish(failed, outcome_of(reply));
                ended = true;
                continue;
            }
            ++it;
        }
        if (ended) continue;  // refill the free places first

        for (Transfer* t : run.step(std::chrono::milliseconds(500))) {
            for (auto it = slots.begin(); it != slots.end(); ++it) {
                if (it->transfer.get() == t) {
                    const Reply reply = std::move(t->reply());
                    finish(it, outcome_of(reply));
                    break;
                }
            }
        }
        // A send the caller no longer wants ends where it stands; storage keeps nothing of a cut form.
        for (auto it = slots.begin(); it != slots.end();) {
            auto here = it++;
            if (here->transfer && !still_wanted(*here)) finish(here, not_wanted());
        }
    }
}

ApiResult<void> upload_to_storage(const ApiClient& api, const std::string& path, std::int64_t size,
                                  const UploadTarget& target, const std::string& name) {
    ApiResult<void> result = tl::unexpected(ApiError::offline("not run"));
    upload_all_to_storage(api, {StorageJob{path, size, target, name}}, 1,
                          [&result](std::size_t, ApiResult<void> outcome) { result = std::move(outcome); });
    return result;
}

}  // namespace zu
