/*
 * Maps common errno values to short Russian phrases and passes the others to system_text. The
 * std::error_code overload hands errno-like codes to the int overload, so both word the same
 * failure alike.
 */
#include "core/system_reason.hpp"

#include <cerrno>

#include "core/result.hpp"

namespace kavra {

std::string system_reason(int error_number)
{
    switch (error_number) {
    case ENOENT:
        return "нет такого файла или папки";
    case ENOTDIR:
        return "часть пути — не папка";
    case EISDIR:
        return "это папка";
    case EEXIST:
        return "уже существует";
    case EACCES:
    case EPERM:
        return "нет доступа";
    case ENAMETOOLONG:
        return "имя слишком длинное";
    case ELOOP:
        return "слишком много символических ссылок";
    case ENOSPC:
        return "на диске нет места";
    case EDQUOT:
        return "превышена дисковая квота";
    case EROFS:
        return "диск только для чтения";
    case EIO:
        return "ошибка ввода-вывода";
    // The limit of the process and the limit of the whole system read the same to the user.
    case EMFILE:
    case ENFILE:
        return "открыто слишком много файлов";
    case ENOTEMPTY:
        return "папка не пуста";
    case EBUSY:
    case ETXTBSY:
        return "файл занят";
    case EFBIG:
        return "файл слишком большой";
    case ENOMEM:
        return "не хватает памяти";
    default:
        return system_text(error_number);
    }
}

std::string system_reason(const std::error_code& error)
{
    // A number is an errno value only in these two categories. In another category the same number
    // means something else, so looking it up in the switch would give a false reason.
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return system_reason(error.value());
    return error.message();
}

}  // namespace kavra
