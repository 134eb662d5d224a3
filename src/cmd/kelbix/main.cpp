#include "cmd/kelbix/app.hpp"

int main(int argc, char** argv) { return app::Run(argc, argv); }
