#pragma once

#include <QWidget>

// What the application is, which version runs, the common questions and links to the cloud's
// web site and the setup guide.
class AboutPage : public QWidget {
    Q_OBJECT
public:
    explicit AboutPage(QWidget* parent = nullptr);
};
