// Entry of qor-server. The command line and the engine come with the server modules.
int main() { return 0; }
