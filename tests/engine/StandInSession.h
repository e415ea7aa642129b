#pragma once

#include "engine/ServerSession.h"
#include "tests/standin/StandIn.h"

#include <algorithm>
#include <string>
#include <vector>

namespace corvessa::test {

/// The login every stand-in of the engine tests accepts.
inline const standin::Login SaLogin{"sa", "secret"};

/// A stand-in with these databases (in catalogue order) and the sa login.
inline standin::Config standInConfig(std::vector<standin::DatabaseBehaviour> databases) {
    standin::Config config;
    config.databases = std::move(databases);
    config.logins = {SaLogin};
    return config;
}

/// The server address as an operator types it: "host,port".
inline std::string addressOf(const standin::StandInServer& server) {
    return "127.0.0.1," + std::to_string(server.port());
}

/// The texts of the journal entries of one kind, in arrival order.
inline std::vector<std::string> journalTexts(const standin::StandInServer& server, standin::JournalEntry::Kind kind) {
    std::vector<std::string> texts;
    for (const auto& entry : server.journal())
        if (entry.kind == kind)
            texts.push_back(entry.text);
    return texts;
}

} // namespace corvessa::test
