/*
 * Finds the first object key that is named twice by streaming the text through a SAX handler. The
 * handler keeps one frame for each open object or array, so the number of frames is the current
 * depth and the top frame holds the keys of the object being read.
 */
#include "api/json_repeats.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

namespace orvan::api {

namespace {

// Walks the text without building a document (the SAX parser keeps its own
// stack, so deep nesting costs no recursion here) and stops at the first
// repeated key.
class RepeatFinder : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit RepeatFinder(std::size_t max_depth) : max_depth_(max_depth) {}

    std::optional<std::string> first;

    // Returning true tells the parser to go on; scalar values have no bearing on repeats.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }

    bool start_object(std::size_t) override {
        frames_.push_back(Frame{});
        return true;
    }
    bool key(string_t& name) override {
        // The depth test comes first, so keys of deeper objects are not even collected. With
        // max_depth 1, {"a":{"b":1,"b":2}} yields nothing, since b is read with two frames open.
        if (frames_.size() > max_depth_ || frames_.back().keys.insert(name).second)
            return true;
        first = name;
        return false;
    }
    bool end_object() override {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        // An array has no keys, but its frame makes it count as a level.
        frames_.push_back(Frame{});
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    struct Frame {
        std::set<std::string> keys;
    };

    std::size_t max_depth_;
    std::vector<Frame> frames_;
};

} // namespace

std::optional<std::string> find_repeated_key(std::string_view text, std::size_t max_depth) {
    RepeatFinder finder(max_depth);
    (void)nlohmann::json::sax_parse(text, &finder, nlohmann::json::input_format_t::json, true);
    return finder.first;
}

} // namespace orvan::api
