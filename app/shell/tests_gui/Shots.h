// Shots: what the screenshot programs share: where the pictures go and how a window is saved.
#pragma once

#include <QApplication>
#include <QDir>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <iostream>

#include "shell/HCF_Form.h"

namespace kelt::shots {

struct Target {
    QString folder;
    QString suffix;  // "96dpi", "120dpi"
};

inline Target& Where() {
    static Target target;
    return target;
}

// Takes FOLDER and SUFFIX from the command line; false, after the usage line, when missing.
inline bool TakeArguments(int argc, char** argv, const char* program) {
    if (argc < 3) {
        std::cerr << "usage: " << program << " FOLDER SUFFIX\n";
        return false;
    }
    Where() = {QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2])};
    return true;
}

// Saves `window` as FOLDER/NAME-SUFFIX.png and prints the path; false when it cannot be saved.
inline bool Save(QWidget* window, const char* name) {
    QApplication::processEvents();
    const QString path =
        QDir(Where().folder).filePath(QStringLiteral("%1-%2.png").arg(name, Where().suffix));
    if (!window->grab().save(path)) {
        std::cerr << "cannot save " << path.toStdString() << "\n";
        return false;
    }
    std::cout << path.toStdString() << "\n";
    return true;
}

// Saves the modal window `name` after `wait` ms (once it shows), then closes it.
inline void SaveWhenOpen(const QString& name, const char* file, int wait = 300) {
    QTimer::singleShot(wait, [name, file] {
        if (FormWindow* window = HCF_Form::FindOpen(name); window != nullptr) {
            (void)Save(window->Widget(), file);
            window->Widget()->close();
        }
    });
}

}  // namespace kelt::shots
