#include "cli/App.h"

int main(int argc, char** argv) { return Tolvar::cli::run(argc, argv); }
