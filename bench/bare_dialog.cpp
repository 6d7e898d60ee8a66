// The baseline of the start-up and memory figures: a bare Qt 6 dialog program with a few
// labels, a progress bar and three buttons, no style, no resources and no bus. It prints
// "shown" once its dialog is shown, inside its loop, and ends at once, as the updater's probe
// does.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Bare dialog"));
    auto* layout = new QVBoxLayout(&dialog);
    for (const char* text : {"Model name", "Nickname", "Current version", "File version"}) {
        layout->addWidget(new QLabel(QString::fromLatin1(text), &dialog));
    }
    layout->addWidget(new QProgressBar(&dialog));
    for (const char* text : {"Refresh", "Update", "Exit"}) {
        layout->addWidget(new QPushButton(QString::fromLatin1(text), &dialog));
    }
    QTimer::singleShot(0, &dialog, [] {
        std::fputs("shown\n", stdout);
        std::fflush(stdout);
        ::_exit(0);
    });
    return dialog.exec();
}
