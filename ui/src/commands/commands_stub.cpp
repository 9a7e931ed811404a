// Placeholder bodies until the command bodies land.
#include "commands/dispatcher.h"

namespace ormavel::ui {

bool is_command_name(std::string_view) { return false; }
std::optional<InvokeOutcome> run_command(CommandContext&, std::string_view, std::string_view) { return std::nullopt; }

}  // namespace ormavel::ui
