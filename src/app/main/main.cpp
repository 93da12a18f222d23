// Corvella: record the screen, edit the recording, export it.

#include "app/Application.h"

int main(int argc, char** argv) {
    cvl::Application app(argc, argv);
    return app.run();
}
