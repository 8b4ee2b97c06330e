// Entry of the quorvcollector binary; filled in by the server subsystem.
int main(int argc, char** argv) { return 0; }
