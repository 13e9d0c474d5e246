// Program entry: everything happens in run_program, with the regions the drivers open by name.
#include "pipeline/stream_state.h"
#include "shell/program.h"

int main(int argc, char** argv)
{
    return run_program(argc, argv, RegionNames{VIDEO_REGION_NAME, AUDIO_REGION_NAME});
}
