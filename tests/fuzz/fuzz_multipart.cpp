// The storage form builder with arbitrary field maps, display names and photo bytes: the body that
// reaches the (loopback) storage must parse back, by a strict reader of our own, to the same parts
// in the same order: every field in ascending key order with its text, then "file" with the name,
// the content type and the bytes. Names may only differ by the percent-escapes of '"' and control
// characters that a quoted header parameter cannot hold.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/wire.h"
#include "common/photo_mime.h"
#include "loopback.h"

namespace {

using nlohmann::json;

// Aborting turns every broken expectation into a crash, which is what libFuzzer records and keeps
// as a reproducer.
void check(bool ok) {
    if (!ok) std::abort();
}

// Built once per process on first call and shared by every run. The base URL is port 1, where
// nothing listens; the request this target inspects goes to the target's own URL on the loopback
// server.
const zu::ApiClient& api() {
    static std::shared_ptr<zu::ApiClient> client = [] {
        zu::HttpSettings settings;
        settings.connect_timeout = std::chrono::milliseconds(5'000);
        settings.total_timeout = std::chrono::milliseconds(10'000);
        auto made = zu::ApiClient::create("http://127.0.0.1:1", settings);
        if (!made) std::abort();
        return *made;
    }();
    return *client;
}

// One part as parse_form reads it; filename and content_type stay empty unless their parameter or
// header appears, so field parts can be checked for having neither.
struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
};

// The parameters of a Content-Disposition value after "form-data", read in order: each is
// '; ' token '="' text '"', where the text holds no '"' (the builder escapes it).
std::vector<std::pair<std::string, std::string>> disposition_params(const std::string& value) {
    // Example: `Content-Disposition: form-data; name="a"; filename="b.jpg"` gives ("name","a")
    // then ("filename","b.jpg"); any text after the lead that does not start with "; " aborts.
    const std::string lead = "Content-Disposition: form-data";
    check(value.starts_with(lead));
    std::vector<std::pair<std::string, std::string>> params;
    std::size_t pos = lead.size();
    while (pos < value.size()) {
        check(value.compare(pos, 2, "; ") == 0);
        const std::size_t eq = value.find("=\"", pos + 2);
        check(eq != std::string::npos);
        // A value ends at the first '"' after its opening one, so an unescaped quote inside would
        // cut it short and the next "; " check or the later comparison would fail.
        const std::size_t close = value.find('"', eq + 2);
        check(close != std::string::npos);
        params.emplace_back(value.substr(pos + 2, eq - pos - 2), value.substr(eq + 2, close - eq - 2));
        pos = close + 1;
    }
    return params;
}

// A strict multipart/form-data reader: CRLF line ends, the boundary from the content type, every
// part with exactly one Content-Disposition of form-data and at most one Content-Type.
std::vector<Part> parse_form(const std::string& content_type, const std::string& body) {
    const std::string prefix = "multipart/form-data; boundary=";
    check(content_type.starts_with(prefix));
    // The boundary is taken as is, with no quoting; RFC 2046 caps a boundary at 70 characters.
    const std::string boundary = content_type.substr(prefix.size());
    check(!boundary.empty() && boundary.size() <= 70);
    // The CRLF before "--" belongs to the delimiter, not to the part, so data that itself ends in
    // CRLF keeps it.
    const std::string delimiter = "\r\n--" + boundary;
    check(body.starts_with("--" + boundary + "\r\n"));
    std::vector<Part> parts;
    // Skips "--", the boundary and its CRLF: boundary.size() + 4 bytes.
    std::size_t pos = boundary.size() + 4;
    while (true) {
        const std::size_t head_end = body.find("\r\n\r\n", pos);
        check(head_end != std::string::npos);
        // A part's data is everything up to the next delimiter after its headers.
        const std::size_t data_end = body.find(delimiter, head_end + 4);
        check(data_end != std::string::npos);
        Part part;
        bool disposition = false;
        std::size_t line = pos;
        while (line < head_end) {
            std::size_t eol = body.find("\r\n", line);
            if (eol > head_end) eol = head_end;
            const std::string h = body.substr(line, eol - line);
            if (h.starts_with("Content-Disposition: form-data")) {
                check(!disposition);
                disposition = true;
                const auto params = disposition_params(h);
                // "name" must come first, and the only other parameter allowed is "filename".
                check(!params.empty() && params[0].first == "name" && params.size() <= 2);
                part.name = params[0].second;
                if (params.size() == 2) {
                    check(params[1].first == "filename");
                    part.filename = params[1].second;
                }
            } else if (h.starts_with("Content-Type: ")) {
                check(!part.content_type);
                // 14 is the length of "Content-Type: ".
                part.content_type = h.substr(14);
            } else {
                // Any other header line, whatever it is, makes the form invalid.
                check(false);
            }
            line = eol + 2;
        }
        check(disposition);
        part.data = body.substr(head_end + 4, data_end - head_end - 4);
        parts.push_back(std::move(part));
        // After a delimiter comes either "--" (the close, followed by at most one CRLF and nothing
        // else) or a CRLF that starts the next part's headers.
        pos = data_end + delimiter.size();
        if (body.compare(pos, 2, "--") == 0) {
            check(body.size() == pos + 2 || body.substr(pos + 2) == "\r\n");
            return parts;
        }
        check(body.compare(pos, 2, "\r\n") == 0);
        pos += 2;
    }
}

// Undoes the escapes of bytes that a quoted parameter cannot hold ('"' and control characters).
std::string unescape(const std::string& s) {
    // Only %XX escapes of '"', control bytes other than tab, and 0x7f are turned back; "%41" stays
    // as the three characters. Both sides are unescaped before comparing, so the exact check
    // against form_header_param is still needed.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // i + 2 < size requires both hex digits inside the string: "%22" at the very end has i =
        // size - 3.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            const int v = std::stoi(s.substr(i + 1, 2), nullptr, 16);
            if (v == '"' || (v < 0x20 && v != '\t') || v == 0x7f) {
                out += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// True when the text has no byte that a quoted header parameter cannot hold; tab is allowed, as in
// unescape.
bool clean_param(const std::string& s) {
    for (const unsigned char c : s) {
        if (c == '"' || (c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// Strings are kept as they are; any other JSON value becomes its compact dump, with invalid UTF-8
// replaced by U+FFFD instead of throwing.
std::string text_of(const json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One temporary directory per process; every run overwrites its photo file there.
    static const std::string dir = [] {
        char tmpl[] = "/tmp/zu-fuzz-multipart-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        return std::string(tmpl);
    }();
    // Mixed case, a non-image and no extension, so both photo_mime's answer and the image/jpeg
    // fallback below get exercised.
    static const char* kExtensions[] = {".jpg", ".JPG", ".jpeg", ".png", ".PNG", ".txt", ""};

    FuzzedDataProvider in(data, size);
    json fields = json::object();
    // Keys may repeat; a later value then replaces the earlier one, so fields can hold fewer than
    // count entries.
    const int count = in.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < count; ++i) {
        const std::string key = in.ConsumeRandomLengthString(40);
        if (in.ConsumeBool()) {
            fields[key] = in.ConsumeRandomLengthString(200);
        } else {
            // Parsing without exceptions; text that is not JSON becomes a random integer, so
            // values cover strings and every other JSON kind.
            json value = json::parse(in.ConsumeRandomLengthString(200), nullptr, false);
            fields[key] = value.is_discarded() ? json(in.ConsumeIntegral<std::int64_t>()) : value;
        }
    }
    const std::string name = in.ConsumeRandomLengthString(80);
    const std::string path = dir + "/photo" + in.PickValueInArray(kExtensions);
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    {
        // The stream is closed at the end of this scope, before the upload reads the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        check(out.good());
    }

    auto& server = zu::fuzz::loopback();
    server.set_reply(204, "");
    const zu::UploadTarget target{"id", server.url() + "/photos", fields};
    const auto stored =
        zu::upload_to_storage(api(), path, static_cast<std::int64_t>(bytes.size()), target, name);
    check(stored.has_value());

    const auto request = server.last_request();
    // The storage request must not carry an Authorization header.
    check(request.head.starts_with("POST /photos HTTP/1.1\r\n"));
    check(zu::fuzz::LoopbackServer::header(request.head, "Authorization").empty());
    const auto parts = parse_form(zu::fuzz::LoopbackServer::header(request.head, "Content-Type"), request.body);

    // One part per distinct key, plus the file.
    check(parts.size() == fields.size() + 1);
    std::size_t i = 0;
    // A json object iterates its keys in ascending order, which is the order the parts must
    // follow.
    for (const auto& [key, value] : fields.items()) {
        const Part& p = parts[i++];
        check(clean_param(p.name) && unescape(p.name) == unescape(key) && p.name == zu::form_header_param(key));
        check(!p.filename && !p.content_type);
        check(p.data == text_of(value) && p.data == zu::form_field_text(value));
    }
    const Part& file = parts.back();
    check(file.name == "file" && file.filename && clean_param(*file.filename));
    check(unescape(*file.filename) == unescape(name) && *file.filename == zu::form_header_param(name));
    // The content type is photo_mime's answer, or image/jpeg when it has none.
    check(file.content_type == zu::photo_mime(path).value_or("image/jpeg"));
    check(file.data == bytes);
    return 0;
}
