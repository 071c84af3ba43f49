/*
 * Turns the JSON text of the manifest into normalised fields and decides from them whether an
 * update is offered. read_manifest goes over the text twice, first with ShapeCheck for syntax and
 * depth, then to build the document its fields are read from. update_offer and update_forced both
 * rest on compare_versions, which compares the number lists made by parse_version. signed_text
 * joins the normalised fields, so changing how a field is normalised also changes what a signature
 * must cover.
 */
#include "updater/manifest.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace orvan::updater {

namespace {

using Json = nlohmann::json;

// Checks the document without building it: the reader's own text for a
// syntax error, and a refusal of nesting deeper than the limit (the SAX
// reader keeps its stack on the heap, so the check itself never recurses).
class ShapeCheck : public nlohmann::json_sax<Json> {
public:
    // Set by parse_error or by enter; read_manifest puts it into its failure text.
    std::optional<std::string> error;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // The library reports a syntax error through this call instead of throwing, and false ends
        // the parse.
        error = e.what();
        return false;
    }

private:
    bool enter() {
        // Counts before comparing, so the 64th open level passes and the 65th stops the parse with
        // false.
        if (++depth_ <= kManifestMaxDepth)
            return true;
        error = "nesting deeper than " + std::to_string(kManifestMaxDepth) + " levels";
        return false;
    }
    bool leave() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
};

// A missing key, a value that is not a string and a document that is not an object all read as "",
// so the caller cannot tell them apart.
std::string string_field(const Json& doc, const char* key) {
    if (!doc.is_object())
        return {};
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string())
        return {};
    return std::string(trim_white_space(it->get_ref<const std::string&>()));
}

std::string notes_field(const Json& doc) {
    if (!doc.is_object())
        return {};
    auto it = doc.find("notes");
    if (it == doc.end() || it->is_null())
        return {};
    // Kept as it is, without the trimming that string_field does.
    if (it->is_string())
        return it->get<std::string>();
    // Any other value becomes compact JSON text, so a list of two notes shows as ["a","b"]. The
    // replace handler keeps dump from throwing on invalid UTF-8. dump recurses into nested values,
    // which the depth limit of ShapeCheck keeps bounded.
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string_view drop_leading(std::string_view s, char c) {
    while (!s.empty() && s.front() == c)
        s.remove_prefix(1);
    return s;
}

std::uint64_t leading_number(std::string_view piece) {
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9')
            break;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. For
        // 1844674407370955161 a further digit 5 just fits, while 6 overflows and makes the whole
        // piece 0.
        if (value > (UINT64_MAX - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

std::expected<UpdateManifest, std::string> read_manifest(std::string_view body) {
    ShapeCheck check;
    // The final true makes the check strict: text left over after the document is an error.
    bool whole = Json::sax_parse(body, &check, Json::input_format_t::json, true);
    if (!whole || check.error)
        return std::unexpected("latest.json 解析失败: " +
                               check.error.value_or(std::string("incomplete document")));
    // With exceptions off, a failed parse gives a discarded value, which is tested next.
    Json doc = Json::parse(body, nullptr, false);
    if (doc.is_discarded())
        return std::unexpected(std::string("latest.json 解析失败: incomplete document"));

    UpdateManifest m;
    // drop_leading returns views into the temporary from string_field, so the copy must be made
    // within this same statement. "vV1.2" becomes "1.2"; "Vv1.2" keeps its "v", which
    // parse_version later skips.
    m.version = std::string(drop_leading(drop_leading(string_field(doc, "version"), 'v'), 'V'));
    // The one required field: the others are left empty when absent. A version of just "v" ends up
    // here too.
    if (m.version.empty())
        return std::unexpected(std::string("latest.json 缺 version 字段"));
    m.notes = notes_field(doc);
    m.pub_date = string_field(doc, "pub_date");
    m.min_version = string_field(doc, "min_version");
    m.url = string_field(doc, "url");
    // Lower-cased before signed_text uses it, so the signature has to be made over the lower-case
    // digest.
    m.sha256 = ascii_lower(string_field(doc, "sha256"));
    m.signature = string_field(doc, "signature");
    return m;
}

std::string signed_text(const UpdateManifest& m) {
    // Order and separators are part of the signed message, with no LF at the end; changing either
    // makes existing signatures fail.
    return m.url + "\n" + m.sha256 + "\n" + m.version + "\n" + m.pub_date;
}

std::vector<std::uint64_t> parse_version(std::string_view text) {
    text = trim_white_space(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V'))
        text.remove_prefix(1);
    std::vector<std::uint64_t> parts;
    for (;;) {
        auto dot = text.find('.');
        // At the last piece dot is npos and substr takes the rest. "v1.10.3b" gives 1, 10, 3, and
        // empty text gives a single 0, so the list is never empty.
        parts.push_back(leading_number(text.substr(0, dot)));
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    auto pa = parse_version(a);
    auto pb = parse_version(b);
    std::size_t n = std::max(pa.size(), pb.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Missing pieces count as 0, so "1.2" equals "1.2.0"; pieces compare as numbers, so "1.10"
        // is above "1.9".
        std::uint64_t x = i < pa.size() ? pa[i] : 0;
        std::uint64_t y = i < pb.size() ? pb[i] : 0;
        if (x != y)
            return x <=> y;
    }
    return std::strong_ordering::equal;
}

nlohmann::ordered_json UpdateInfo::to_json() const {
    // The ordered type keeps the order of insertion, where plain json would sort the keys.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = version;
    j["notes"] = notes;
    j["url"] = url;
    j["forced"] = forced;
    j["minVersion"] = min_version;
    return j;
}

bool update_forced(const UpdateManifest& manifest, std::string_view running_version) {
    // Running 1.4 against a minimum of 1.5 is forced; running 1.5 itself is not.
    return !manifest.min_version.empty() &&
           compare_versions(running_version, manifest.min_version) < 0;
}

std::optional<UpdateInfo> update_offer(const UpdateManifest& manifest,
                                       std::string_view running_version) {
    // Tested first, so a program already at the manifest's version gets no offer even when it is
    // below min_version.
    if (compare_versions(manifest.version, running_version) <= 0)
        return std::nullopt;
    // Filled by position, so the order must follow the fields of UpdateInfo; swapped strings would
    // still compile.
    return UpdateInfo{manifest.version, manifest.notes, manifest.url,
                      update_forced(manifest, running_version), manifest.min_version};
}

} // namespace orvan::updater
