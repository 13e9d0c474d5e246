#include "platform/process.h"

#include <cstdio>
#include <cstdlib>
#include <new>

struct CommandOutput {
    std::FILE* stream = nullptr;
};

int run_command(const char* command_line)
{
    if (!command_line)
        return 0;
    // -1 means no child could be made; any other value is the command's status, which callers
    // do not judge.
    return std::system(command_line) == -1 ? 0 : 1;
}

CommandOutput* start_command_output(const char* command_line)
{
    if (!command_line)
        return nullptr;
    auto* output = new (std::nothrow) CommandOutput;
    if (!output)
        return nullptr;
    // "e": the pipe is closed on exec, so commands started later do not hold it open.
    output->stream = popen(command_line, "re");
    if (!output->stream) {
        delete output;
        return nullptr;
    }
    return output;
}

int read_command_output_line(CommandOutput* output, char* buffer, int buffer_chars)
{
    if (!output || !buffer || buffer_chars < 2 || std::feof(output->stream))
        return 0;
    return std::fgets(buffer, buffer_chars, output->stream) ? 1 : 0;
}

void finish_command_output(CommandOutput* output)
{
    if (!output)
        return;
    pclose(output->stream);
    delete output;
}
