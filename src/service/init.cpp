#include "service/init.hpp"

#include <optional>

#include "dotenv/dotenv.hpp"
#include "log/log.hpp"

base::Result<void> loadEnvFile() {
    return dotenv::load(".env");
}

Settings init() {
    const base::Result<void> loaded = loadEnvFile();
    // The file may set the log format, and the record about the file is written in it; a
    // format that names none is refused by readSettings, after this record.
    const std::optional<console::Format> format =
        console::findFormat(environmentValue(settingNamed("LOG_FORMAT")));
    if (format) console::setFormat(*format);
    if (!loaded) console::info(loaded.error());
    return readSettings();
}
