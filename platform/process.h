// Outside commands run through the system's command interpreter (/bin/sh -c): run one and wait for
// its end, or start one and read its standard output line by line.
//
// Any thread; the caller blocks until each command has ended. A `CommandOutput` belongs to the
// caller that started it and is used by one thread. The command line is handed to the interpreter
// as it stands, so callers build it from fixed text and numbers only.
#pragma once

struct CommandOutput;

// Runs the command line and waits for it. 1 when it could be started (whatever its exit status),
// 0 when not.
int run_command(const char* command_line);

// Starts the command line with its standard output readable here; null when it can't be started.
CommandOutput* start_command_output(const char* command_line);

// Reads the next line of the output into buffer, as a text read does: at most buffer_chars - 1
// characters, up to and including the line end, then a terminating zero (a longer line comes in
// pieces). 1 when something was read; 0 at the end of the output.
int read_command_output_line(CommandOutput* output, char* buffer, int buffer_chars);

// Closes the output and waits for the command to end. Null is harmless.
void finish_command_output(CommandOutput* output);
