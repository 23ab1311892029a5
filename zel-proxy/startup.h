// The program's entry: options, configuration loading, start-up.
#pragma once

namespace zel::app {
int main(int argc, char** argv);
}
