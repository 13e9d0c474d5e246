// The folder that keeps the client's settings: the user's configuration folder, $XDG_CONFIG_HOME
// when it holds an absolute path, else ~/.config. A folder shared by every user would let one user
// steer another's client, so the per-user folder stands in for a machine-wide one.
//
// User-interface thread (it reads the environment, which other threads must not change meanwhile).
#pragma once

// Writes the folder's path, without a trailing slash, into path (path_chars bytes, terminating zero
// included), creating the folder and any missing parents (mode 0700). 1 on success; 0 when no home
// is known, the folder cannot be created or is not a folder, or the path does not fit.
int config_folder_path(char* path, int path_chars);
