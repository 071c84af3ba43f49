#include "api/json_repeats.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

namespace orvan::api {

namespace {

// Walks the text without building a document (the SAX parser keeps its own
// stack, so deep nesting costs no recursion here) and notes repeated keys.
class RepeatFinder : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit RepeatFinder(bool stop_at_first) : stop_at_first_(stop_at_first) {}

    std::optional<std::string> first;
    std::map<std::string, std::string> by_member;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }

    bool start_object(std::size_t) override {
        frames_.push_back(Frame{true, {}});
        return true;
    }
    bool key(string_t& name) override {
        Frame& frame = frames_.back();
        if (frames_.size() == 1)
            member_ = name;
        if (!frame.keys.insert(name).second) {
            if (!first)
                first = name;
            if (frames_.size() > 1 && member_ && !by_member.contains(*member_))
                by_member.emplace(*member_, name);
            if (stop_at_first_)
                return false;
        }
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return value();
    }
    bool start_array(std::size_t) override {
        frames_.push_back(Frame{false, {}});
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return value();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    struct Frame {
        bool object;
        std::set<std::string> keys;
    };

    bool value() {
        if (frames_.size() == 1 && frames_.back().object)
            member_.reset();
        return true;
    }

    bool stop_at_first_;
    std::vector<Frame> frames_;
    std::optional<std::string> member_;
};

} // namespace

std::optional<std::string> find_repeated_key(std::string_view text) {
    RepeatFinder finder(true);
    (void)nlohmann::json::sax_parse(text, &finder, nlohmann::json::input_format_t::json, true);
    return finder.first;
}

std::map<std::string, std::string> repeated_keys_by_member(std::string_view text) {
    RepeatFinder finder(false);
    (void)nlohmann::json::sax_parse(text, &finder, nlohmann::json::input_format_t::json, true);
    return std::move(finder.by_member);
}

} // namespace orvan::api
