/*
 * Holds the process-wide logger factory and the standard-error fallback behind it. Getter and
 * setter use the same mutex, so the factory can be replaced while other threads ask for it. The
 * getter returns a shared pointer copy, which keeps a factory alive for its user even after a
 * replacement; loggers already created are not touched by one.
 */
#include "zulutil/LoggerFactory.h"

#include <iostream>
#include <mutex>

namespace zulutil {
namespace {

// Built-in fallback: warnings and errors to standard error, the rest dropped.
class StandardErrorLogger final : public ILogger {
public:
    explicit StandardErrorLogger(std::string name) : name_(std::move(name)) {}
    void trace(const std::string&) override {}
    void debug(const std::string&) override {}
    void info(const std::string&) override {}
    void warning(const std::string& message) override { write("WARNING", message); }
    void error(const std::string& message) override { write("ERROR", message); }
    // Dropped like the lower levels, in agreement with isSystem().
    void system(const std::string&) override {}
    bool isTrace() override { return false; }
    bool isDebug() override { return false; }
    bool isInfo() override { return false; }
    bool isWarning() override { return true; }
    bool isError() override { return true; }
    bool isSystem() override { return false; }
    std::shared_ptr<ILogger> getSubFacilityLogger(const std::string& name) override {
        // The given name replaces the parent's instead of extending it: a sub-logger "b" of "a"
        // writes "WARNING b: text".
        return std::make_shared<StandardErrorLogger>(name);
    }

private:
    void write(const char* level, const std::string& message) const {
        std::cerr << level << ' ' << name_ << ": " << message << '\n';
    }
    std::string name_;
};

class StandardErrorLoggerFactory final : public LoggerFactory {
public:
    std::unique_ptr<ILogger> createLogger(const std::string& name) override {
        return std::make_unique<StandardErrorLogger>(name);
    }
};

std::mutex& DefaultMutex() {
    // A function-local static is built on first use, so loggers can be requested even while other
    // files' static objects are being initialized.
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<LoggerFactory>& DefaultFactory() {
    static std::shared_ptr<LoggerFactory> factory = std::make_shared<StandardErrorLoggerFactory>();
    return factory;
}

}  // namespace

std::shared_ptr<LoggerFactory> LoggerFactory::getDefaultLoggerFactory() {
    std::lock_guard<std::mutex> lock(DefaultMutex());
    return DefaultFactory();
}

void LoggerFactory::setDefaultLoggerFactory(std::shared_ptr<LoggerFactory> factory) {
    std::lock_guard<std::mutex> lock(DefaultMutex());
    DefaultFactory() = factory ? std::move(factory) : std::make_shared<StandardErrorLoggerFactory>();
}

}  // namespace zulutil
