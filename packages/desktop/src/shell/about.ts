// Where the about dialog's footer links point.

export const SOURCE_REPOSITORY_URL = 'https://github.com/tirn-desktop/tirn-desktop';
export const LICENCE_URL = 'https://github.com/tirn-desktop/tirn-desktop/blob/main/LICENSE';
