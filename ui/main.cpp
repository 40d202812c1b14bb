// The program's entry point.
#include "ui/maindlg.h"
#include "ui/resources.h"

int main(int argc, char** argv) { return RunQuillstave(&QuillstaveResources, argc, argv); }
