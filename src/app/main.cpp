// The vdnative executable: everything lives in the area libraries.
int vdnative_main(int argc, char** argv);

int main(int argc, char** argv) { return vdnative_main(argc, argv); }
