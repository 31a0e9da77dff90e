// How a plugin runtime's messages leave it: the callback it is created with.
#pragma once
#include <functional>
#include <string>

namespace tandril {

// Takes one JSON-RPC message text and queues it as a message frame under the plugin's key.
using Outbox = std::function<void(std::string text)>;

}  // namespace tandril
