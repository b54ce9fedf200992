// korvelund-embed-assets OUTPUT.cpp FOLDER [FUNCTION]: packs every file under FOLDER (any
// depth, hidden files included) into C++ source that defines korvelund::FUNCTION(), by
// default embedded_asset_table(), returning the table. Tests pack fixtures under other names.
// Each file becomes one Brotli stream; identical streams are stored once; the entries are
// written sorted by key, byte for byte, so the table can be searched without building an
// index at run time.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <brotli/encode.h>

namespace fs = std::filesystem;

namespace {

struct PackedFile {
    std::string key;
    std::size_t stream = 0;  // index into the stored streams
};

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool compress(const std::string& input, std::string& out) {
    out.resize(BrotliEncoderMaxCompressedSize(input.size()) + 16);
    std::size_t size = out.size();
    const int ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                         input.size(), reinterpret_cast<const std::uint8_t*>(input.data()),
                                         &size, reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return ok == BROTLI_TRUE;
}

// A C++ string literal for any bytes: octal escapes never swallow a following digit
// beyond three, so they are safe next to any character.
std::string quote(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '/' || c == '.' || c == '-' || c == '_' || c == ' ') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

void write_stream(std::ostream& out, std::size_t index, const std::string& bytes) {
    out << "alignas(16) constexpr std::uint8_t stream_" << index << "[" << bytes.size() << "] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) {
            out << "\n   ";
        }
        out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    out << "\n};\n";
}

std::string generate(const std::vector<PackedFile>& files, const std::vector<std::string>& streams,
                     const std::string& function) {
    std::ostringstream out;
    out << "// Generated at build time from the page folder; do not edit.\n"
           "#include <cstdint>\n"
           "#include <span>\n"
           "#include <string_view>\n\n"
           "#include \"embedded_assets.hpp\"\n\n"
           "namespace {\n\n";
    for (std::size_t i = 0; i < streams.size(); ++i) {
        write_stream(out, i, streams[i]);
    }
    out << "\n";
    if (files.empty()) {
        out << "constexpr std::span<const korvelund::AssetEntry> entries;\n";
    } else {
        out << "constexpr korvelund::AssetEntry entries_data[] = {\n";
        for (const PackedFile& file : files) {
            out << "    {std::string_view{" << quote(file.key) << ", " << file.key.size() << "}, std::span{stream_"
                << file.stream << "}},\n";
        }
        out << "};\nconstexpr std::span<const korvelund::AssetEntry> entries{entries_data};\n";
    }
    out << "\n}  // namespace\n\n"
           "namespace korvelund {\n\n"
           "EmbeddedAssetTable " << function << "() {\n"
           "    return EmbeddedAssetTable(entries);\n"
           "}\n\n"
           "}  // namespace korvelund\n";
    return out.str();
}

// Rewrites the output only when it changed, so an unchanged page costs no recompile.
bool write_if_changed(const fs::path& path, const std::string& text) {
    std::string old;
    if (read_file(path, old) && old == text) {
        return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: korvelund-embed-assets OUTPUT.cpp FOLDER [FUNCTION]\n";
        return 2;
    }
    const fs::path output = argv[1];
    const fs::path folder = argv[2];
    const std::string function = argc == 4 ? argv[3] : "embedded_asset_table";

    // Walk first and sort by key, so the generated source does not depend on the order in
    // which the file system lists a folder.
    std::vector<std::pair<std::string, fs::path>> found_files;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            found_files.emplace_back("/" + it->path().lexically_relative(folder).generic_string(), it->path());
        }
    }
    if (ec) {
        std::cerr << "korvelund-embed-assets: " << folder.string() << ": " << ec.message() << "\n";
        return 1;
    }
    // std::string compares as unsigned bytes, the same order std::string_view uses at run time.
    std::sort(found_files.begin(), found_files.end());

    std::vector<PackedFile> files;
    std::vector<std::string> streams;
    std::map<std::string, std::size_t> stream_index;  // stored bytes -> index, for sharing
    for (const auto& [key, path] : found_files) {
        std::string contents;
        std::string stream;
        if (!read_file(path, contents) || !compress(contents, stream)) {
            std::cerr << "korvelund-embed-assets: cannot pack " << path.string() << "\n";
            return 1;
        }
        const auto [found, inserted] = stream_index.try_emplace(stream, streams.size());
        if (inserted) {
            streams.push_back(stream);
        }
        files.push_back({key, found->second});
    }

    if (!write_if_changed(output, generate(files, streams, function))) {
        std::cerr << "korvelund-embed-assets: cannot write " << output.string() << "\n";
        return 1;
    }
    return 0;
}
