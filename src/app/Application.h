#pragma once

#include <QApplication>
#include <QString>

#include <exception>

namespace brenvo {

// The application's title from its executable: the file name without its
// directory, cut at the first ".", the first character as it is and the rest
// lower case ("/usr/bin/brenvo" gives "brenvo", "BRENVO.EXE" gives "Brenvo").
QString applicationTitleFromPath(const QString& executablePath);

// The application object: carries the title that captions the default error
// box, and that box itself.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);

    const QString& title() const { return title_; }

    // The default error box: the exception's message with a full stop added,
    // the critical icon and an OK button, captioned with the title. Modal;
    // returns when the user closes it.
    void showException(std::exception_ptr error);

    // The running application object, or null when the running one is not ours.
    static Application* instance();

private:
    QString title_;
};

}  // namespace brenvo
