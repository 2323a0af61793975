#include "framework/stored_page.hpp"

#include <brotli/decode.h>

namespace zelvorn::framework {

std::optional<ServedFile> serve_stored(std::string_view path) {
    // Query and fragment never name a different file.
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    if (path.empty() || path == "/") path = "/index.html";
    for (const auto& f : stored_page_files()) {
        if (f.path != path) continue;
        ServedFile out{std::string(f.mime), std::string(f.original_size, '\0')};
        std::size_t size = out.bytes.size();
        auto result = BrotliDecoderDecompress(f.size, f.data, &size, reinterpret_cast<uint8_t*>(out.bytes.data()));
        // A stream that does not give back exactly the recorded size is damaged: serve nothing.
        if (result != BROTLI_DECODER_RESULT_SUCCESS || size != f.original_size) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

}  // namespace zelvorn::framework
