// Program entry: everything happens in run_program.
#include "shell/program.h"

int main(int argc, char** argv)
{
    return run_program(argc, argv);
}
