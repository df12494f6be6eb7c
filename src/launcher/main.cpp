// Process entry of the vorbellix executable, the command-line program (see launch.hpp).
#include "launcher/internal/launch.hpp"

int main(int argc, char** argv) { return vorbellix::launcher::run(argc, argv); }
