// The tools' WebSocket of the test backend, "/repository/llm-tools-test":
// the page client configures a runtime on it and invokes tools through the
// same wrapper the agent uses, with the ids and target in the call's context;
// cards come back as "msgCard" pushes.
#pragma once

namespace tolvan::repository::tools::testendpoint {

// Registers the endpoint on pageclient::Backend::Shared() once.
void RegisterOnce();

}  // namespace tolvan::repository::tools::testendpoint
