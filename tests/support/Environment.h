#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace corvessa::test {

/// Sets environment variables for the life of the object, then puts the old values back.
class Environment {
public:
    Environment() = default;
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    /// Sets the variable, or unsets it when `value` is null.
    void set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        apply(name, value);
    }
    void set(const char* name, const std::string& value) { set(name, value.c_str()); }

    ~Environment() {
        for (const auto& [name, value] : saved_)
            apply(name.c_str(), value ? value->c_str() : nullptr);
    }

private:
    static void apply(const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace corvessa::test
