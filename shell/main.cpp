// Program entry: everything happens in run_program.
int main()
{
    return 0;
}
